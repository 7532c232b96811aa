/*
 * Offers a path for backup and sends the request when picked. The response signal is shared by all
 * askers, so m_pending counts this action's own open requests and decides whether a failure is
 * shown here.
 */
#include "UNIX_GUI/shellExt/moduls/contextMenu/ContextMenuActionAddToBackup.h"

#include "UNIX_GUI/tray/serviceControler.h"

ContextMenuActionAddToBackup::ContextMenuActionAddToBackup(serviceControler* controller)
    : ContextMenuAction(controller) {
    retranslate();
    connect(controller, &serviceControler::addToBackupResponseSignal, this,
            &ContextMenuActionAddToBackup::addToBackupResponse);
}

ContextMenuActionAddToBackup::~ContextMenuActionAddToBackup() {
    disconnect(controller, &serviceControler::addToBackupResponseSignal, this,
               &ContextMenuActionAddToBackup::addToBackupResponse);
}

void ContextMenuActionAddToBackup::retranslate() {
    title = tr("IDS_CONETXT_MENU_ADD_TO_BACKUP");
    helpText = QString();
}

bool ContextMenuActionAddToBackup::isShown(FileStatus* status, DataSet params) {
    // The entry needs backup enabled, the "allow" parameter, and one of these two states.
    return backupAvailable() && flag(params, "allow") &&
           (status->status == QLatin1String("FileIconNone") || status->status == QLatin1String("FileIconHasChilren"));
}

void ContextMenuActionAddToBackup::execute(FileStatus* status, DataSet) {
    const auto lists = selectionLists(status->path);
    // Counted before sending, so the answer finds it. After two picks the count is 2, two answers
    // bring it to 0, and a third answer shows no box.
    ++m_pending;
    controller->addToBackupRequest(lists.first, lists.second);
}

void ContextMenuActionAddToBackup::addToBackupResponse(DataSet res) {
    reportFailure(res, title, m_pending);
    emit actionExecutionFinishedSignal();
}
