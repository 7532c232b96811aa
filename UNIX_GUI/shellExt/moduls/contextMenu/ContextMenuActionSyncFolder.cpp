/*
 * Hands the folder to a child process through shellCommand and passes its end signal on as this
 * action's finished signal.
 */
#include "UNIX_GUI/shellExt/moduls/contextMenu/ContextMenuActionSyncFolder.h"

ContextMenuActionSyncFolder::ContextMenuActionSyncFolder(serviceControler* controller)
    : ContextMenuAction(controller) {
    retranslate();
    // The sender is a member, so the connection ends with this object and needs no disconnect in a
    // destructor.
    connect(&shellCommand, &ExecShellComand::customActionsAfterEndSignal, this,
            &ContextMenuActionSyncFolder::customActionsAfterEnd);
}

void ContextMenuActionSyncFolder::retranslate() {
    title = tr("IDS_CONETXT_MENU_SYNC_FOLDER");
    helpText = QString();
}

bool ContextMenuActionSyncFolder::isShown(FileStatus* status, DataSet params) {
    // Only a folder with no sync or backup icon state qualifies.
    return syncAvailable() && status->isDir && flag(params, "managePersonalFoldersAllowed") &&
           status->status == QLatin1String("FileIconNone");
}

void ContextMenuActionSyncFolder::execute(FileStatus* status, DataSet) {
    shellCommand.executeShellCommand(kCommand, {status->path});
}

void ContextMenuActionSyncFolder::customActionsAfterEnd() { emit actionExecutionFinishedSignal(); }
