/*
 * Shows a disabled entry whose title carries the reason of the path's sync error.
 */
#include "UNIX_GUI/shellExt/moduls/contextMenu/ContextMenuActionSyncError.h"

ContextMenuActionSyncError::ContextMenuActionSyncError(serviceControler* controller) : ContextMenuAction(controller) {
    retranslate();
}

void ContextMenuActionSyncError::retranslate() {
    title = tr("IDS_CONETXT_MENU_SYNC_ERROR");
    helpText = QString();
}

bool ContextMenuActionSyncError::isShown(FileStatus* status, DataSet) {
    // Rebuilt on each call so that the reason of the previous path does not stay in the title. Out
    // of quota gives "<title> - <reason>"; an unlisted type leaves the plain title.
    title = tr("IDS_CONETXT_MENU_SYNC_ERROR");
    switch (status->syncErrorType) {
    case SYNC_ERROR_REJECTED_BY_POLICY:
        title += " - " + tr("IDS_SYNC_ERROR_REJECTED_BY_POLICY");
        break;
    case SYNC_ERROR_READ_ONLY:
        title += " - " + tr("IDS_SYNC_ERROR_READ_ONLY");
        break;
    case SYNC_ERROR_OUT_OF_QUOTA:
        title += " - " + tr("IDS_SYNC_ERROR_OUT_OF_QUOTA");
        break;
    default:
        break;
    }
    // Visibility depends on the status alone; syncErrorType only affects the title.
    return status->status == QLatin1String("FileIconSyncError");
}
