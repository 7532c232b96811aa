/*
 * Turns a path into a portal page opened in the browser. makeRequest asks for the address, the
 * derived reply slot hands the answer to urlAnswer, and the browser's urlOpened signal closes the
 * job. Each failed check closes the job at once and returns, so the browser is reached only with a
 * usable address.
 */
#include "UNIX_GUI/shellExt/moduls/contextMenu/ContextMenuUrlAction.h"

#include "UNIX_GUI/tray/serviceControler.h"
#include "cli/FormatXml.h"

#include <QFileInfo>
#include <QUrl>

ContextMenuUrlAction::ContextMenuUrlAction(serviceControler* controller, NotificationManager* notificationManager,
                                           QWidget* parentWidget)
    : ContextMenuHelperAction(controller, notificationManager, parentWidget, QString(), QString()),
      browser(controller) {}

void ContextMenuUrlAction::makeRequest() {
    // Connected per job and dropped in commandFinshed; the unique connection keeps a repeated
    // makeRequest from closing the job twice for one page.
    connect(&browser, &WebBrowser::urlOpened, this, &ContextMenuUrlAction::onUrlOpened, Qt::UniqueConnection);
    const DataSet body = DataSet::fromXML(
        FormatXml::formatCloudSyncCommand(urlCommand(), commandHelper->getPath(), false, QString(), false));
    controller->dataRequest(RequestContainer(RequestContainer::HttpConnection, RequestContainer::PostOperation,
                                             "/config/cloudsync", body, this, replySlot()));
}

void ContextMenuUrlAction::urlAnswer(const DataSet& res) {
    // A null answer and a missing "rc" both become an empty string and share one error.
    const QString rc = res == DataSet::NullDataSet ? QString() : text(res, "rc");
    if (rc.isEmpty()) {
        commandHelper->close(WYXCommandInterface::CloseReasonError, tr("IDS_UNKONWN_RESPONSE"));
        return;
    }
    if (!WebBrowser::isAddressFound(rc)) {
        commandHelper->close(WYXCommandInterface::CloseReasonError, rc);
        return;
    }
    const QString url = text(res, "url");
    if (url.isEmpty()) {
        commandHelper->close(WYXCommandInterface::CloseReasonError, tr("IDS_UNKONWN_RESPONSE"));
        return;
    }
    // The non-empty suffixes start with "&", so they rely on the agent's url already having a
    // query part.
    const QString address = url + urlSuffix(commandHelper->getPath());
    // Parsed as already encoded text, so "%20" in the address is read as an escape and not as a
    // literal percent sign.
    browser.openUrl(QUrl::fromEncoded(address.toUtf8(), QUrl::TolerantMode).toString());
}

void ContextMenuUrlAction::onUrlOpened() { commandHelper->close(WYXCommandInterface::CloseReasonOk, QString()); }

void ContextMenuUrlAction::commandFinshed() {
    disconnect(&browser, &WebBrowser::urlOpened, this, &ContextMenuUrlAction::onUrlOpened);
}

QString ContextMenuUrlAction::previewSuffix(const QString& path) {
    // Looks at the disk at call time; a path that no longer exists is not a folder and gets the
    // preview suffix.
    return QFileInfo(path).isDir() ? QString() : QStringLiteral("&GUI_fmPreview=true");
}
