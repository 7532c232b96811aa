/*
 * Hosts one agent page in a web view and passes calls between the page's script and the command.
 * Port and session id must be set before a load method is called, since both go into the address.
 * The page then reads its data through the js methods and ends with jsClose, which maps a reason
 * word to one of the command's close reasons.
 */
#include "UNIX_GUI/shellExt/commands/WYXCmdDialog.h"

#include "UNIX_GUI/shellExt/commands/WYXCommandInterface.h"
#include "UNIX_GUI/windows/AgentPageAddress.h"
#include "UNIX_GUI/windows/WYXWebPage.h"

#include <QResizeEvent>
#include <QStyle>
#include <QStyleFactory>
#include <QWebFrame>
#include <QWebSettings>

WYXCmdDialog::WYXCmdDialog(WYXCommandInterface* command, QWidget* parent)
    : WYXMainDialog(parent, nullptr), m_command(command) {
    if (objectName().isEmpty()) setObjectName("WYXCmdDialog");
    setModal(false);
    resize(400, 300);
    setWindowOpacity(1.0);
    setStyleSheet(QString());
    setWindowTitle(tr("Form"));
    m_webView = new QWebView(this);
    m_webView->setObjectName("webView");
    m_webView->setGeometry(QRect(0, 0, 400, 300));
    m_webView->setUrl(QUrl("about:blank"));
    reconnect();

    m_page = new WYXWebPage(m_webView);
    // Replaces the view's default page, so reconnect works on another frame from here on and the
    // signal below has to come from the new page.
    m_webView->setPage(m_page);
    reconnect();
    // WebKit clears the script's window object for a new load, which drops the objects added to
    // it, so the bridge must be put in again each time.
    connect(m_page->mainFrame(), &QWebFrame::javaScriptWindowObjectCleared, this, &WYXCmdDialog::reconnect);
    // A widget does not own the style it is given.
    if (QStyle* fusion = QStyleFactory::create("Fusion")) {
        fusion->setParent(this);
        setStyle(fusion);
    }
}

// The view deletes the page, its child.
WYXCmdDialog::~WYXCmdDialog() = default;

void WYXCmdDialog::prepareWebkitPage(const QString& page) {
    m_webView->setUrl(AgentPageAddress::make(m_port, "main-tray.html", m_sessionId, page));
}

void WYXCmdDialog::loadPageCopyLink() { prepareWebkitPage("copyLink"); }

void WYXCmdDialog::loadPageStartSyncMerge() { prepareWebkitPage("addToCloudSync"); }

void WYXCmdDialog::reconnect() {
    QWebFrame* frame = m_webView->page()->mainFrame();
    if (!AgentPageAddress::isAgentPage(frame->url(), m_port)) return;
    // QtOwnership keeps the script engine's garbage collector from deleting the dialog.
    frame->addToJavaScriptWindowObject("qt_this", this, QWebFrame::QtOwnership);
}

QString WYXCmdDialog::jsGetResourceName() { return m_command->getResourceName(); }

QString WYXCmdDialog::jsGetPath() { return m_command->getPath(); }

bool WYXCmdDialog::jsGetFolderIsCaching() { return m_command->getFolderIsCaching(); }

void WYXCmdDialog::jsClose(QString reason, QString msg) {
    // The window goes first, because closing the command with an error runs a modal warning box,
    // and the page would stay visible meanwhile.
    QDialog::close();
    if (reason == QLatin1String("ok")) {
        m_command->close(WYXCommandInterface::CloseReasonOk, msg);
    } else if (reason == QLatin1String("error")) {
        m_command->close(WYXCommandInterface::CloseReasonError, msg);
    } else if (reason == QLatin1String("cancel")) {
        m_command->close(WYXCommandInterface::CloseReasonCancel, msg);
    } else {
        // An unlisted reason counts as an error, and the page's own message is dropped.
        m_command->close(WYXCommandInterface::CloseReasonError, "Unknown close reason");
    }
    QWebSettings::clearMemoryCaches();
}

// Once the window appears, the command takes down its notification popup.
void WYXCmdDialog::showEvent(QShowEvent*) { m_command->waitForUserResponse(); }

// No layout manages the view, so it has to follow the window's size here.
void WYXCmdDialog::resizeEvent(QResizeEvent* event) { m_webView->resize(event->size()); }
