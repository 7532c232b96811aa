/*
 * Starts or stops syncing a folder, with m_start choosing between two quite different routes.
 * Starting is left to the merge page in the dialog. Stopping may first ask the user, then sends a
 * removal request whose answer closes the command, or offers another try when files are open.
 */
#include "UNIX_GUI/shellExt/commands/CmdSyncFolder.h"

#include "UNIX_GUI/shellExt/commands/WYXMessage.h"
#include "UNIX_GUI/tray/FsUtils.h"
#include "UNIX_GUI/tray/PlatformFactory.h"
#include "cli/FormatXml.h"

#include <QDir>

CmdSyncFolder::CmdSyncFolder(bool start, QString path) : WYXCommand(std::move(path)), m_start(start) {
    m_title = start ? tr("IDS_COMMAND_SYNC_FOLDER") : tr("IDS_COMMAND_STOP_SYNC_FOLDER");
    m_failureText = start ? tr("IDS_FAILED_COMMAND_SYNC_FOLDER") : tr("IDS_FAILED_COMMAND_STOP_SYNC_FOLDER");
    connect(&m_controller, &serviceControler::syncFolderResponseSignal, this, &CmdSyncFolder::syncFolderResponse);
}

void CmdSyncFolder::makeRequest() {
    if (m_start) {
        m_dialog->loadPageStartSyncMerge();
        return;
    }
    // The question is asked only for folders inside the cloud sync root in caching mode; elsewhere
    // the removal is sent at once.
    if (!permiteCachingDialog()) {
        sendStopSyncingRequest();
        return;
    }
    WYXMessage question(WYXMessage::StopSyncingQuestion, nullptr);
    if (question.exec() == WYXMessage::ResultYesStopSyncing)
        sendStopSyncingRequest();
    else
        close(CloseReasonCancel, QString());
}

bool CmdSyncFolder::permiteCachingDialog() {
    if (m_controller.getParam("isCachingModeEnabled", false) != QLatin1String("true")) return false;
    const QString root = m_controller.getParam("CloudSyncPath", false);
    // An empty root would turn into the prefix "/" below, and every absolute path would count as
    // inside.
    if (root.isEmpty()) return false;
    // Native paths, compared at a path boundary: "/home/u/Sync2" is not
    // inside "/home/u/Sync".
    const QString cleanRoot = QDir::cleanPath(root);
    // Cleaning both sides removes trailing and doubled slashes: "/home/u/Sync/" equals the root
    // "/home/u/Sync".
    const QString path = QDir::cleanPath(m_path);
    // A root of "/" already ends in a slash; adding another would give "//", which no cleaned path
    // starts with.
    return path == cleanRoot || path.startsWith(cleanRoot.endsWith('/') ? cleanRoot : cleanRoot + '/');
}

void CmdSyncFolder::sendStopSyncingRequest() {
    postCloudSync(DataSet::fromXML(
                      FormatXml::formatCloudSyncCommand("removeFromCloudSync", m_path, false, QString(), false)),
                  "removeFromCloudSyncResponse");
}

void CmdSyncFolder::removeFromCloudSyncResponse(ResponseContainer response, RequestContainer) {
    // Remains empty when the answer has no data or no code, which leads to the error close at the
    // end.
    std::string rc;
    if (response.m_data != DataSet::NullDataSet) response.m_data.getOptionalStringVal("RemoveCumuloRC", rc);
    if (rc == "OK") {
        close(CloseReasonOk, QString());
        return;
    }
    if (rc == "FolderHasOpenFiles") {
        WYXMessage alert(WYXMessage::StopSyncingAlert, nullptr);
        // Trying again sends the same request, and its answer comes back to this method, so the
        // user can repeat this until the files are closed or the command is cancelled.
        if (alert.exec() == WYXMessage::ResultTryAgain)
            sendStopSyncingRequest();
        else
            close(CloseReasonCancel, QString());
        return;
    }
    close(CloseReasonError, QString());
}

void CmdSyncFolder::syncFolderResponse(DataSet res) {
    closeByAnswer(res);
}

bool CmdSyncFolder::getProgressNotificationId(NotificationDispatcher::NotificationId& id) {
    // Stopping has no progress notification; false leaves id untouched.
    if (!m_start) return false;
    id = NotificationDispatcher::notifySyncFolderStarting;
    return true;
}

bool CmdSyncFolder::getSuccessNotificationId(NotificationDispatcher::NotificationId& id) {
    id = m_start ? NotificationDispatcher::notifySyncFolderStarted : NotificationDispatcher::notifySyncFolderStopped;
    return true;
}

// The path's sync state has changed in either direction, so its display in the file manager has to
// be refreshed.
void CmdSyncFolder::doAfterCommandFinshedOk() { PlatformFactory::GetFsUtils()->refreshShellPaths({m_path}); }
