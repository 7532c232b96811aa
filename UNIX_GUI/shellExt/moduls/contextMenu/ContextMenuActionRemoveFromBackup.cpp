/*
 * Offers removal for paths that are backed up, sends the request, and reports finished for each
 * answer, failed ones included. The controller's answer signal has several listeners, so m_pending
 * keeps count of the requests this entry sent.
 */
#include "UNIX_GUI/shellExt/moduls/contextMenu/ContextMenuActionRemoveFromBackup.h"

#include "UNIX_GUI/tray/serviceControler.h"

ContextMenuActionRemoveFromBackup::ContextMenuActionRemoveFromBackup(serviceControler* controller)
    : ContextMenuAction(controller) {
    retranslate();
    connect(controller, &serviceControler::removeFromBackupResponseSignal, this,
            &ContextMenuActionRemoveFromBackup::removeFromBackupResponse);
}

ContextMenuActionRemoveFromBackup::~ContextMenuActionRemoveFromBackup() {
    // Uses controller, which must therefore still be alive when this action is destroyed.
    disconnect(controller, &serviceControler::removeFromBackupResponseSignal, this,
               &ContextMenuActionRemoveFromBackup::removeFromBackupResponse);
}

void ContextMenuActionRemoveFromBackup::retranslate() {
    title = tr("IDS_CONETXT_MENU_REMOVE_FROM_BACKUP");
    helpText = QString();
}

bool ContextMenuActionRemoveFromBackup::isShown(FileStatus* status, DataSet params) {
    return backupAvailable() && flag(params, "allow") &&
           (status->status == QLatin1String("FileIconIncluded") ||
            status->status == QLatin1String("FileIconHasChilren"));
}

void ContextMenuActionRemoveFromBackup::execute(FileStatus* status, DataSet) {
    const auto lists = selectionLists(status->path);
    // Counted before the request goes out, so an answer delivered during the call already finds it
    // in m_pending.
    ++m_pending;
    controller->removeFromBackupRequest(lists.first, lists.second);
}

void ContextMenuActionRemoveFromBackup::removeFromBackupResponse(DataSet res) {
    // Failure is reported before the finished signal, so listeners run after it.
    reportFailure(res, title, m_pending);
    emit actionExecutionFinishedSignal();
}
