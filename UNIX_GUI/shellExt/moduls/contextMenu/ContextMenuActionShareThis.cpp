/*
 * Picks a file or folder title, starts a helper job for the path, and passes the agent's reply to
 * urlAnswer, which opens the page.
 */
#include "UNIX_GUI/shellExt/moduls/contextMenu/ContextMenuActionShareThis.h"

ContextMenuActionShareThis::ContextMenuActionShareThis(serviceControler* controller,
                                                       NotificationManager* notificationManager,
                                                       QWidget* parentWidget)
    : ContextMenuUrlAction(controller, notificationManager, parentWidget) {
    retranslate();
}

void ContextMenuActionShareThis::retranslate() {
    fileTitle = tr("IDS_CONETXT_MENU_SHARE_THIS_FILE");
    folderTitle = tr("IDS_CONETXT_MENU_SHARE_THIS_FOLDER");
    // The file title is only a starting value; isShown replaces it per path.
    title = fileTitle;
    helpText = QString();
}

bool ContextMenuActionShareThis::isShown(FileStatus* status, DataSet params) {
    // Changes title as a side effect, so isShown must run for a path before its title is read.
    title = status->isDir ? folderTitle : fileTitle;
    return syncAvailable() && flag(params, "managePersonalFoldersAllowed") && isSyncedState(status->status);
}

void ContextMenuActionShareThis::execute(FileStatus* status, DataSet) { commandHelper->init(status->path); }

void ContextMenuActionShareThis::shareThisResponse(ResponseContainer response, RequestContainer) {
    urlAnswer(response.m_data);
}
