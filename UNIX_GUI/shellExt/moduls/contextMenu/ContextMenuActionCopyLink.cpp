/*
 * Offers the copy-link entry and starts the shell command for the record's path when it is picked.
 */
#include "UNIX_GUI/shellExt/moduls/contextMenu/ContextMenuActionCopyLink.h"

ContextMenuActionCopyLink::ContextMenuActionCopyLink(serviceControler* controller) : ContextMenuAction(controller) {
    retranslate();
}

void ContextMenuActionCopyLink::retranslate() {
    title = tr("IDS_CONETXT_MENU_COPY_LINK");
    helpText = QString();
}

bool ContextMenuActionCopyLink::isShown(FileStatus* status, DataSet params) {
    // The record and the server must both permit links; a record made from the getFileStatus
    // answer alone has invitationsAllowed false.
    return syncAvailable() && status->invitationsAllowed && flag(params, "invitationPublicLinkAllowed") &&
           isSyncedState(status->status);
}

void ContextMenuActionCopyLink::execute(FileStatus* status, DataSet) {
    shellCommand.executeShellCommand(kCommand, {status->path});
}
