/*
 * Runs the stop-sync request as a helper job. execute starts the job, makeRequest sends the
 * request, and syncFolderResponse closes the job with success or an error text. Only success leads
 * on to the notification and the finished signal. m_waiting ties the controller's shared answer
 * signal to this entry's own request.
 */
#include "UNIX_GUI/shellExt/moduls/contextMenu/ContextMenuActionStopSyncFolder.h"

#include "UNIX_GUI/tray/serviceControler.h"
#include "UNIX_GUI/windows/NotificationManager.h"

ContextMenuActionStopSyncFolder::ContextMenuActionStopSyncFolder(serviceControler* controller,
                                                                 NotificationManager* notificationManager,
                                                                 QWidget* parentWidget)
    : ContextMenuHelperAction(controller, notificationManager, parentWidget, QString(), QString()) {
    retranslate();
    connect(controller, &serviceControler::syncFolderResponseSignal, this,
            &ContextMenuActionStopSyncFolder::syncFolderResponse);
}

ContextMenuActionStopSyncFolder::~ContextMenuActionStopSyncFolder() {
    disconnect(controller, &serviceControler::syncFolderResponseSignal, this,
               &ContextMenuActionStopSyncFolder::syncFolderResponse);
}

void ContextMenuActionStopSyncFolder::retranslate() {
    title = tr("IDS_CONETXT_MENU_STOP_SYNC_FOLDER");
    helpText = QString();
}

bool ContextMenuActionStopSyncFolder::isShown(FileStatus* status, DataSet params) {
    // Limited to writable root folders, so a subfolder of a synced folder does not get this entry.
    return syncAvailable() && flag(params, "managePersonalFoldersAllowed") && status->isDir && !status->readOnly &&
           status->rootFolder && isSyncedState(status->status);
}

void ContextMenuActionStopSyncFolder::execute(FileStatus* status, DataSet) { commandHelper->init(status->path); }

void ContextMenuActionStopSyncFolder::makeRequest() {
    // Set before the request, so an answer that arrives during the call is not dropped.
    m_waiting = true;
    controller->syncFolderRequest(false, commandHelper->getPath());
}

void ContextMenuActionStopSyncFolder::syncFolderResponse(DataSet res) {
    if (!m_waiting) return;
    // Cleared before the job is closed, so a second answer to the same request is ignored.
    m_waiting = false;
    // Null is tested first because isErrorReport returns false for it.
    if (res == DataSet::NullDataSet) {
        commandHelper->close(WYXCommandInterface::CloseReasonError, tr("IDS_UNKONWN_RESPONSE"));
        return;
    }
    if (isErrorReport(res)) {
        commandHelper->close(WYXCommandInterface::CloseReasonError, message(res));
        return;
    }
    // Any result but "OK" becomes the error text itself; an empty one has nothing to show and
    // gives the unknown-response text.
    const QString rc = text(res, "RemoveCumuloRC");
    if (rc == QLatin1String("OK"))
        commandHelper->close(WYXCommandInterface::CloseReasonOk, QString());
    else
        commandHelper->close(WYXCommandInterface::CloseReasonError, rc.isEmpty() ? tr("IDS_UNKONWN_RESPONSE") : rc);
}

void ContextMenuActionStopSyncFolder::doAfterCommandFinshedOk(QString) {
    notificationManager->processNotification(NotificationDispatcher::notifySyncFolderStopped, false);
    emit actionExecutionFinishedSignal();
}

// Nothing to undo here: the answer connection lasts from constructor to destructor, not per job.
void ContextMenuActionStopSyncFolder::commandFinshed() {}
