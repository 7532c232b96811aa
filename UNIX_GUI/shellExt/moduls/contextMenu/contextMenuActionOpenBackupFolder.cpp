/*
 * Builds an smb address from the menu parameters and the path, and tries ever shorter forms of it
 * until one is accepted. The finished signal does not come from execute but from the controller's
 * remove-from-backup answers, whatever they contain.
 */
#include "UNIX_GUI/shellExt/moduls/contextMenu/contextMenuActionOpenBackupFolder.h"

#include "UNIX_GUI/tray/serviceControler.h"

#include <QDesktopServices>
#include <QUrl>

contextMenuActionOpenBackupFolder::contextMenuActionOpenBackupFolder(serviceControler* controller)
    : ContextMenuAction(controller) {
    retranslate();
    connect(controller, &serviceControler::removeFromBackupResponseSignal, this,
            &contextMenuActionOpenBackupFolder::removeFromBackupResponse);
}

contextMenuActionOpenBackupFolder::~contextMenuActionOpenBackupFolder() {
    disconnect(controller, &serviceControler::removeFromBackupResponseSignal, this,
               &contextMenuActionOpenBackupFolder::removeFromBackupResponse);
}

void contextMenuActionOpenBackupFolder::retranslate() {
    title = tr("IDS_CONETXT_MENU_OPEN_BACKUP_FOLDER");
    helpText = QString();
}

bool contextMenuActionOpenBackupFolder::isShown(FileStatus* status, DataSet params) {
    // execute builds its address from these three values without checking them, so the entry stays
    // hidden unless all are present.
    return backupAvailable() && !text(params, "devAddr").isEmpty() && !text(params, "backupShare").isEmpty() &&
           !text(params, "subdir").isEmpty() &&
           (status->status == QLatin1String("FileIconIncluded") ||
            status->status == QLatin1String("FileIconHasChilren"));
}

void contextMenuActionOpenBackupFolder::execute(FileStatus* status, DataSet params) {
    const QString share = "smb://" + text(params, "devAddr") + "/" + text(params, "backupShare");
    const QString device = share + "/" + text(params, "subdir");
    const QString file = device + "/" + status->path;
    // openUrl returns true once the system has accepted the request, not when the folder is really
    // open. The fallbacks therefore cover only a refused request.
    if (QDesktopServices::openUrl(QUrl(file, QUrl::TolerantMode))) return;
    if (QDesktopServices::openUrl(QUrl(device, QUrl::TolerantMode))) return;
    QDesktopServices::openUrl(QUrl(share, QUrl::TolerantMode));
}

void contextMenuActionOpenBackupFolder::removeFromBackupResponse(DataSet) { emit actionExecutionFinishedSignal(); }
