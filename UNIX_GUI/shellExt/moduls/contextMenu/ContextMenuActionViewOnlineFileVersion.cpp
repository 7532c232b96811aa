/*
 * Serves two menu entries from one class, with versions fixed at construction. The flag decides
 * the title, when the entry is shown and what is appended to the portal address; the request and
 * reply path is the same for both.
 */
#include "UNIX_GUI/shellExt/moduls/contextMenu/ContextMenuActionViewOnlineFileVersion.h"

#include "UNIX_GUI/tray/serviceControler.h"

ContextMenuActionViewOnlineFileVersion::ContextMenuActionViewOnlineFileVersion(
    bool versions, serviceControler* controller, NotificationManager* notificationManager, QWidget* parentWidget)
    : ContextMenuUrlAction(controller, notificationManager, parentWidget), versions(versions) {
    retranslate();
}

void ContextMenuActionViewOnlineFileVersion::retranslate() {
    title = versions ? tr("IDS_SYNCED_FILE_VERSION_HISTORY") : tr("IDS_CONETXT_MENU_VIEW_ONLINE");
    helpText = QString();
}

bool ContextMenuActionViewOnlineFileVersion::isShown(FileStatus* status, DataSet) {
    if (versions)
        return syncAvailable() && status->status == QLatin1String("FileIconSynced") && !status->isDir &&
               controller->getParam("SupportFileVersionHistory", false) == QLatin1String("true");
    // These two states show the entry without asking syncAvailable, and for folders too.
    if (status->status == QLatin1String("FileIconNotSynced") || status->status == QLatin1String("FileIconSyncError"))
        return true;
    return syncAvailable() && !status->isDir && status->status == QLatin1String("FileIconSynced");
}

QString ContextMenuActionViewOnlineFileVersion::urlSuffix(const QString& path) const {
    // The versions form appends its suffix without looking at the path; the other form leaves the
    // choice to previewSuffix.
    return versions ? QStringLiteral("&GUI_fmVersions=true") : previewSuffix(path);
}

void ContextMenuActionViewOnlineFileVersion::execute(FileStatus* status, DataSet) {
    commandHelper->init(status->path);
}

void ContextMenuActionViewOnlineFileVersion::viewOnlineResponse(ResponseContainer response, RequestContainer) {
    urlAnswer(response.m_data);
}
