/*
 * Drives a SettingsDialog with a live web view against pages served by the fixture, and checks its
 * title, geometry, folder chooser and the qt_this bridge that its pages call. A test opens the
 * dialog through open(), waits with load->next() for the page, and only then runs script in it
 * with js(). The product name reaches the title through the status reports that poll() and
 * pollFails() stand for. A chooser blocks the script that opens it, so ModalDriver has to be given
 * its answer before that js() call.
 */
#include "UNIX_GUI/windows/SettingsDialog.h"
#include "UNIX_GUI/windows/WYXWebPage.h"
#include "tests/UNIX_GUI/WebViewFixture.h"
#include "tests/support/ModalDriver.h"

#include <QDesktopWidget>
#include <QDir>
#include <QFileDialog>
#include <QStyle>

#include <algorithm>

namespace {

// load is replaced at each open(), so it follows the page of the newest dialog only, while exits
// adds up over the dialogs a test opens.
class SettingsDialogTest : public WebViewFixture {
protected:
    // Creates and shows a dialog that the caller owns. The session is given first because the
    // page's address carries its id.
    std::unique_ptr<SettingsDialog> open(SettingsDialog::E_DialogType type) {
        giveSession();
        auto dialog = std::make_unique<SettingsDialog>(nullptr, model.get(), type);
        // Attached before showDialog(), so that a load that finishes quickly is not missed.
        load = std::make_unique<LoadWatch>(dialog->webPage());
        QObject::connect(dialog.get(), &SettingsDialog::notifyOnExit, [this] { ++exits; });
        dialog->showDialog();
        return dialog;
    }
    std::unique_ptr<LoadWatch> load;
    int exits = 0;
};

TEST_F(SettingsDialogTest, EachTypeLoadsItsAgentPageWithTheSession) {
    const struct {
        SettingsDialog::E_DialogType type;
        const char* fragment;
    } cases[] = {
        {SettingsDialog::DialogTypeSettings, ""},
        {SettingsDialog::DialogTypeRestore, "configTab:main:controlpanel&openRestoreWiz=true"},
    };
    for (const auto& c : cases) {
        auto dialog = open(c.type);
        ASSERT_TRUE(load->next());
        EXPECT_TRUE(load->lastOk);
        // The session id travels in the query and the type's own part follows the '#'. The plain
        // settings page therefore ends in a bare '#'.
        EXPECT_EQ(dialog->webView()->url().toString(),
                  agentPage("main-agent.html?_zovraSessionId_=S1#") + c.fragment);
        EXPECT_EQ(dialog->windowTitle(), "Acme Settings");
        EXPECT_EQ(js(dialog->webView(), "bridgeKind()"), "object");
        EXPECT_EQ(js(dialog->webView(), "document.title"), "Agent settings");
    }
}

// The product's name in the title is the latest status report's: a window
// opened before the name was known, or before it changed, follows it, and
// keeps the download in progress beside it.
TEST_F(SettingsDialogTest, TheTitleFollowsTheProductsName) {
    for (auto type : {SettingsDialog::DialogTypeSettings, SettingsDialog::DialogTypeRestore}) {
        model->startupInfoReceived = true;
        // Blank at opening, so the name in the title can only have come from the report polled
        // afterwards.
        model->params["productName"] = "";
        auto dialog = open(type);
        poll({{"productName", "Acme"}});
        EXPECT_EQ(dialog->windowTitle(), "Acme Settings") << type;
        // 1 of 4 bytes gives the 25% that has to survive both the change of name and the failed
        // report.
        dialog->downloadProgress(1, 4);
        poll({{"productName", "Zenith & Co"}});
        EXPECT_EQ(dialog->windowTitle(), "Zenith & Co Settings  -  Download in progress 25%") << type;
        pollFails();
        EXPECT_EQ(dialog->windowTitle(), "Zenith & Co Settings  -  Download in progress 25%") << type;
    }
}

TEST_F(SettingsDialogTest, AnotherTypeOpensNoPage) {
    // 5 is neither of the two types the tests use. No load is waited for, since no agent page is
    // requested, and the title stays a single space.
    auto dialog = open(static_cast<SettingsDialog::E_DialogType>(5));
    EXPECT_FALSE(dialog->webView()->url().toString().contains("admingui"));
    EXPECT_EQ(dialog->windowTitle(), " ");
}

TEST_F(SettingsDialogTest, TheWindowIsAFusionDialogNoSmallerThanItOpened) {
    auto dialog = open(SettingsDialog::DialogTypeSettings);
    const QRect screen = QApplication::desktop()->screenGeometry(-1);
    // The size is capped by the screen less 100 pixels each way: 1200 x 600 on a 1920 x 1080
    // screen, but 924 x 540 on a 1024 x 640 one.
    const QSize expected(std::min(1200, screen.width() - 100), std::min(600, screen.height() - 100));
    EXPECT_EQ(dialog->size(), expected);
    EXPECT_EQ(dialog->minimumSize(), expected);
    EXPECT_EQ(dialog->webView()->size(), expected);
    const Qt::WindowFlags wanted = Qt::Dialog | Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint |
                                   Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowCloseButtonHint;
    // Masked with the wanted flags, because the window may carry others besides them.
    EXPECT_EQ(dialog->windowFlags() & wanted, wanted);
    EXPECT_FALSE(dialog->windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_EQ(dialog->style()->objectName().toLower(), "fusion");
    EXPECT_FALSE(dialog->webView()->acceptDrops());
    dialog->resize(expected.width() + 200, expected.height() + 100);
    // The view has no fixed size of its own and has to fill the window after each resize.
    EXPECT_EQ(dialog->webView()->size(), QSize(expected.width() + 200, expected.height() + 100));
}

TEST_F(SettingsDialogTest, ThePageMovesSizesAndClosesTheWindowThroughTheBridge) {
    auto dialog = open(SettingsDialog::DialogTypeSettings);
    ASSERT_TRUE(load->next());
    QWebView* view = dialog->webView();
    // On a large enough screen the window opens at 1200 x 600 with that as its minimum, so
    // reaching 900 x 500 shows that jsResize is not held back by the minimum.
    js(view, "qt_this.jsMove(40, 30); qt_this.jsResize(900, 500);");
    EXPECT_EQ(dialog->pos(), QPoint(40, 30));
    EXPECT_EQ(dialog->size(), QSize(900, 500));
    EXPECT_EQ(js(view, "String(qt_this.jsWidth()) + 'x' + qt_this.jsHeight()"), "900x500");
    EXPECT_EQ(js(view, "String(qt_this.jsX()) + ',' + qt_this.jsY()"), "40,30");

    // The page reports that it opened an external browser, and the window, which otherwise stays
    // on top, minimizes to make way for it.
    js(view, "qt_this.jsExternalBrowserOpened('https://example.test/')");
    EXPECT_TRUE(dialog->isMinimized());
    dialog->showNormal();
    EXPECT_EQ(exits, 0);
    js(view, "qt_this.jsClose('x', 'y')");
    EXPECT_FALSE(dialog->isVisible());
    // Closing from the page has to announce the exit exactly once; the check for 0 before the call
    // rules out an earlier signal from minimizing.
    EXPECT_EQ(exits, 1);
}

// The page is not waited for, so the exit is announced even when the window closes while loading.
TEST_F(SettingsDialogTest, ClosingTheWindowEndsIt) {
    auto dialog = open(SettingsDialog::DialogTypeSettings);
    dialog->close();
    EXPECT_EQ(exits, 1);
}

TEST_F(SettingsDialogTest, TheFolderPickerAnswersTheChosenFolderOrNothing) {
    auto dialog = open(SettingsDialog::DialogTypeSettings);
    ASSERT_TRUE(load->next());
    const QString chosen = QString::fromStdString(folders.dir() / "chosen");
    // The folder has to exist before the chooser is pointed at it.
    QDir().mkpath(chosen);

    QString startedIn;
    ModalDriver::answerNext("Choose", [&](QWidget* widget) {
        auto* picker = qobject_cast<QFileDialog*>(widget);
        ASSERT_NE(picker, nullptr);
        startedIn = picker->directory().absolutePath();
        EXPECT_TRUE(picker->testOption(QFileDialog::ShowDirsOnly));
        EXPECT_TRUE(picker->testOption(QFileDialog::DontResolveSymlinks));
        // No entry is selected inside the folder, so "Choose" answers the folder the chooser is
        // standing in.
        picker->setDirectory(chosen);
    });
    EXPECT_EQ(js(dialog->webView(), "qt_this.jsOpenOsFolderPicker('/tmp')"), chosen);
    EXPECT_EQ(startedIn, "/tmp");

    ModalDriver::answerNext("Cancel");
    // The brackets make script turn the answer into visible text: "[]" proves an empty string,
    // where a missing value would read "[undefined]" or "[null]".
    EXPECT_EQ(js(dialog->webView(), "'[' + qt_this.jsOpenOsFolderPicker('/tmp') + ']'"), "[]");
}

// The chooser opens where the page asks, and in the user's home when the
// page names no folder or one that is gone, never in the tray's working
// folder.
TEST_F(SettingsDialogTest, TheFolderPickerStartsInTheFolderAskedForOrAtHome) {
    auto dialog = open(SettingsDialog::DialogTypeSettings);
    ASSERT_TRUE(load->next());
    const QString home = QString::fromStdString(folders.home());
    const struct {
        const char* asked;
        QString expected;
    } cases[] = {{"", home}, {"/tmp", "/tmp"}, {"/no/such/folder", home}};
    for (const auto& c : cases) {
        // Fresh for each case: if the chooser never opened, it would stay empty and fail the
        // comparison. js() returns only after the chooser has closed, so the value is set by the
        // time it is read.
        QString startedIn;
        ModalDriver::answerNext("Cancel", [&](QWidget* widget) {
            auto* picker = qobject_cast<QFileDialog*>(widget);
            ASSERT_NE(picker, nullptr);
            startedIn = picker->directory().absolutePath();
        });
        js(dialog->webView(), QString("qt_this.jsOpenOsFolderPicker('%1')").arg(c.asked));
        EXPECT_EQ(startedIn.toStdString(), c.expected.toStdString()) << c.asked;
    }
}

TEST_F(SettingsDialogTest, OnlyTheAgentsPagesFindTheBridge) {
    auto dialog = open(SettingsDialog::DialogTypeSettings);
    ASSERT_TRUE(load->next());
    QWebView* view = dialog->webView();

    // Each load gives the page a new script environment, so the bridge has to be added again; a
    // reload shows that it is not a one-time step.
    view->reload();
    ASSERT_TRUE(load->next());
    EXPECT_EQ(js(view, "bridgeKind()"), "object");

    view->load(QUrl(agentPage("other.html")));
    ASSERT_TRUE(load->next());
    // typeof can be asked of a name that does not exist without raising a script error, so the
    // same question works on pages with and without the bridge.
    EXPECT_EQ(js(view, "typeof qt_this"), "object");

    other.answer("/other.html", {200, {"Content-Type: text/html"}, "<html><body>elsewhere</body></html>"});
    view->load(QUrl(otherOrigin("/other.html")));
    ASSERT_TRUE(load->next());
    // Confirms that the other server's page really arrived, so the missing bridge below is not
    // just the result of an empty page.
    EXPECT_EQ(js(view, "document.body.textContent"), "elsewhere");
    EXPECT_EQ(js(view, "typeof qt_this"), "undefined");

    // The agent's pages on another port are another server.
    view->load(QUrl("http://localhost:" + QString::number(other.port()) + "/admingui/other.html"));
    ASSERT_TRUE(load->next());
    EXPECT_EQ(js(view, "typeof qt_this"), "undefined");
}

TEST_F(SettingsDialogTest, DownloadProgressShowsInTheTitle) {
    // A type without a page, so no load of its own can touch the title between the calls.
    auto dialog = open(static_cast<SettingsDialog::E_DialogType>(5));
    // With a known total the percentage is cut, not rounded: 999 of 1000 is 99.9 and shows 99%. A
    // total of -1 means the size is unknown, so the amount received is shown instead. The rows
    // share one dialog, so the last two, 0 of 0 and -1 of -1, also show that the text of the
    // earlier rows is taken away again.
    const struct {
        qint64 received;
        qint64 total;
        const char* title;
    } cases[] = {
        {999, 1000, "Acme Settings  -  Download in progress 99%"},
        {1000, 1000, "Acme Settings  -  Download in progress 100%"},
        {0, 1000, "Acme Settings  -  Download in progress 0%"},
        {2048, -1, "Acme Settings  -  Download in progress 2.00KB"},
        {0, 0, "Acme Settings"},
        {-1, -1, "Acme Settings"},
    };
    for (const auto& c : cases) {
        dialog->downloadProgress(c.received, c.total);
        EXPECT_EQ(dialog->windowTitle().toStdString(), c.title) << c.received << "/" << c.total;
    }
}

}  // namespace
