/*
 * Offers the online page for folders in a synced state. Picking the entry hands the path to the
 * command helper, and the data of the reply goes to the inherited urlAnswer.
 */
#include "UNIX_GUI/shellExt/moduls/contextMenu/ContextMenuActionBrowseFolderOnline.h"

ContextMenuActionBrowseFolderOnline::ContextMenuActionBrowseFolderOnline(serviceControler* controller,
                                                                         NotificationManager* notificationManager,
                                                                         QWidget* parentWidget)
    : ContextMenuUrlAction(controller, notificationManager, parentWidget) {
    retranslate();
}

void ContextMenuActionBrowseFolderOnline::retranslate() {
    title = tr("IDS_CONETXT_MENU_BROWSE_FOLDER_ONLINE");
    helpText = QString();
}

// Files are left out by isDir, and the server parameters play no part.
bool ContextMenuActionBrowseFolderOnline::isShown(FileStatus* status, DataSet) {
    return syncAvailable() && status->isDir && isSyncedState(status->status);
}

void ContextMenuActionBrowseFolderOnline::execute(FileStatus* status, DataSet) { commandHelper->init(status->path); }

// The name of this slot is also given as text by replySlot, so the two must be renamed together.
void ContextMenuActionBrowseFolderOnline::viewOnlineResponse(ResponseContainer response, RequestContainer) {
    urlAnswer(response.m_data);
}
