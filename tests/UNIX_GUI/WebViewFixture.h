#pragma once
// Embedded web views in process: the fake agent's web side serving the
// pages of tests/fixtures/admingui under "/admingui/", a second loopback
// server as another origin (and the source of attachments), and a state
// model fed by hand with the agent's web port, product name and GUI
// session. The tray log is written at debug level.
#include "UNIX_GUI/tray/GuiLogger.h"
#include "tests/UNIX_GUI/TrayModelFixture.h"
#include "tests/support/FakeAgent.h"
#include "tests/support/SourceTree.h"
#include "tests/support/WebTestServer.h"

#include <QApplication>
#include <QFile>
#include <QMouseEvent>
#include <QWebElement>
#include <QWebFrame>
#include <QWebPage>
#include <QWebView>

#include <memory>

// Counts a page's finished loads.
class LoadWatch {
public:
    explicit LoadWatch(QWebPage* page) {
        QObject::connect(page, &QWebPage::loadFinished, [this](bool ok) {
            ++finished;
            lastOk = ok;
        });
    }
    // Waits for the load after the ones counted so far.
    bool next(int timeoutMs = 30000) {
        const int seen = finished;
        return waitUntil([&] { return finished > seen; }, timeoutMs);
    }
    int finished = 0;
    bool lastOk = false;
};

class WebViewFixture : public TrayModelFixture {
protected:
    void SetUp() override {
        TrayModelFixture::SetUp();
        Paths::setOverride(PathId::InstallDir, makeTrayInstall(folders.dir()));
        agent = std::make_unique<FakeAgent>(folders.dir() / "api", true, sourcePath("tests/fixtures/admingui"));
        model->params["httpSrvPort"] = port();
        model->params["productName"] = "Acme";
        GuiLogger::GetInstance().m_logLevel = GuiLogger::LogPriorityDebug;
        GuiLogger::GetInstance().setWriteToFile();
    }
    void TearDown() override {
        GuiLogger::GetInstance().closeLogFile();
        agent.reset();
        TrayModelFixture::TearDown();
    }
    // The model's session is cleared by its own failing polls: set it right
    // before a window reads it.
    void giveSession() { model->guiSession = "S1"; }
    QString port() const { return QString::number(agent->webPort()); }
    QString agentPage(const QString& name) const { return "http://localhost:" + port() + "/admingui/" + name; }
    QString otherOrigin(const std::string& path) const { return QString::fromStdString(other.url(path)); }
    QString log() const {
        QFile file(QString::fromStdString(folders.dataLocation() + "/trayicon.txt"));
        file.open(QIODevice::ReadOnly);
        return QString::fromUtf8(file.readAll());
    }

    static QString js(QWebView* view, const QString& script) {
        return view->page()->mainFrame()->evaluateJavaScript(script).toString();
    }
    // A left click at the middle of the element, as a user gives it.
    static void click(QWebView* view, const QString& selector) {
        QWebElement element = view->page()->mainFrame()->findFirstElement(selector);
        ASSERT_FALSE(element.isNull()) << selector.toStdString();
        // The element's place after the page's latest changes: geometry()
        // reads the last layout, which a script may have made stale.
        element.evaluateJavaScript("this.offsetTop");
        const QPoint at = element.geometry().center();
        QMouseEvent press(QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QMouseEvent release(QEvent::MouseButtonRelease, at, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(view, &press);
        QApplication::sendEvent(view, &release);
    }

    std::unique_ptr<FakeAgent> agent;
    WebTestServer other;
};
