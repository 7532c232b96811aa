/*
 * Turns the state model's sync parameters into a status text, a details text and a result. Each
 * update first works out whether sync is in use and suspended, then maps the status id: two ids
 * are decided in code, the others are looked up in a table, and an unknown one is shown as an
 * internal error. The change signal is sent only when the result passes between suspended and
 * running, and a flag remembers which side was announced last.
 */
#include "UNIX_GUI/tray/CloudSyncStatus.h"

#include "UNIX_GUI/tray/serviceControler.h"

namespace {

// Ties a status id to the translation key of its text and the result it counts as. Ids are
// compared exactly, case included, and the search stops at the first match.
struct StatusRow {
    const char* id;
    const char* key;
    ServiceStatus::GeneralLastResult result;
};

// "Connected" and "Scanning" are decided before this table.
const StatusRow kRows[] = {
    {"Off", "IDS_CLOUDSYNC_SUSPENDED", ServiceStatus::ResultSuspended},
    {"NotInitialized", "IDS_NOT_INITIALIZED", ServiceStatus::ResultFailed},
    {"InitializingConnection", "IDS_CONNECTING_DOTS", ServiceStatus::ResultOk},
    {"ConnectingFolders", "IDS_CONNECTING_DOTS", ServiceStatus::ResultWorking},
    {"ConnectingFolder", "IDS_CONNECTING_DOTS", ServiceStatus::ResultWorking},
    {"Syncing", "IDS_SYNC_IN_PROGRESS", ServiceStatus::ResultInProgress},
    {"Synced", "IDS_SYNCED", ServiceStatus::ResultOk},
    {"ClocksOutOfSync", "IDS_CLOCKS_ARE_OUT_OF_SYNC", ServiceStatus::ResultFailed},
    {"FolderDisabled", "IDS_FOLDER_DISABLED", ServiceStatus::ResultFailed},
    {"FolderEncrypted", "IDS_FOLDER_ENCRYPTED", ServiceStatus::ResultFailed},
    {"ConnectionFailed", "IDS_CONNECTION_FAILED", ServiceStatus::ResultFailed},
    {"InternalError", "IDS_INTERNAL_ERROR", ServiceStatus::ResultFailed},
    {"InvalidConfiguration", "IDS_INVALID_CONFIGURATION", ServiceStatus::ResultFailed},
    {"VolumeUnavailable", "IDS_VOLUME_UNAVAILABLE", ServiceStatus::ResultFailed},
    {"NoFolder", "IDS_NO_FOLDER", ServiceStatus::ResultFailed},
    {"NoPermission", "IDS_NO_PERMISSON", ServiceStatus::ResultFailed},
    {"DisconnectedPortal", "IDS_DISCONNECTED", ServiceStatus::ResultFailed},
    {"NoDiskSpace", "IDS_NO_DISK_SPACE", ServiceStatus::ResultFailed},
    {"OutOfQuota", "IDS_OUT_OF_QUOTA", ServiceStatus::ResultFailed},
    {"FolderNotExist", "IDS_FOLDER_NOT_EXIST", ServiceStatus::ResultFailed},
    {"ServiceUnavailable", "IDS_SERVICE_UNAVAILABLE", ServiceStatus::ResultFailed},
    {"TargetFolderNotExists", "IDS_TARGET_FOLDER_NOT_EXISTS", ServiceStatus::ResultFailed},
    {"RejectedByPolicy", "IDS_TARGET_REJECTED_BY_POLICY", ServiceStatus::ResultFailed},
    {"FailedFilesInReadOnlyFolder", "IDS_TARGET_FAILED_FILES_READ_ONLY", ServiceStatus::ResultFailed},
    {"ShouldSupportWinNtAcl", "IDS_ACLS_NOT_SUPPORTED_FOR_SYNC", ServiceStatus::ResultFailed},
    {"CatalogReadOnlyMode", "IDS_CATALOG_READ_ONLY_MODE", ServiceStatus::ResultFailed},
    {"InvalidAverageBlockSize", "IDS_INVALID_AVERAGE_BLOCK_SIZE", ServiceStatus::ResultFailed},
    // The agent's own names of its global sync status.
    {"SyncOff", "IDS_CLOUDSYNC_SUSPENDED", ServiceStatus::ResultSuspended},
    {"Starting", "IDS_CONNECTING_DOTS", ServiceStatus::ResultOk},
    {"AttachingFolders", "IDS_CONNECTING_DOTS", ServiceStatus::ResultWorking},
    {"Idle", "IDS_SYNCED", ServiceStatus::ResultOk},
    {"NoError", "IDS_SYNCED", ServiceStatus::ResultOk},
    {"SyncInProgress", "IDS_SYNC_IN_PROGRESS", ServiceStatus::ResultInProgress},
    {"InternalFailure", "IDS_INTERNAL_ERROR", ServiceStatus::ResultFailed},
    {"SettingsNotConfigured", "IDS_INVALID_CONFIGURATION", ServiceStatus::ResultFailed},
    {"NotConnectedToPortal", "IDS_DISCONNECTED", ServiceStatus::ResultFailed},
    {"PortalStorageUnavailable", "IDS_SERVICE_UNAVAILABLE", ServiceStatus::ResultFailed},
    {"FolderOutOfQuota", "IDS_OUT_OF_QUOTA", ServiceStatus::ResultFailed},
    {"ReadOnlyFolderFailures", "IDS_TARGET_FAILED_FILES_READ_ONLY", ServiceStatus::ResultFailed},
    {"PortalCatalogReadOnly", "IDS_CATALOG_READ_ONLY_MODE", ServiceStatus::ResultFailed},
    {"AttachResult6", "IDS_CLOCKS_ARE_OUT_OF_SYNC", ServiceStatus::ResultFailed},
    {"AttachResult8", "IDS_ACLS_NOT_SUPPORTED_FOR_SYNC", ServiceStatus::ResultFailed},
    {"AttachResult9", "IDS_FOLDER_ATTACH_REFUSED", ServiceStatus::ResultFailed},
    {"UpgradingCacheDatabase", "IDS_UPGRADING_SYNC_DATABASE", ServiceStatus::ResultWorking},
    {"CreatingRecoveryCopy", "IDS_CREATING_RECOVERY_COPY", ServiceStatus::ResultWorking},
};

// The internal status number that, under the id "Connected", means a sync is in progress; other
// numbers there show as synced.
const int kInternalSyncing = 17;

}  // namespace

// Reads its inputs afresh from the model on each call; only the former suspended state and the
// notification flag carry over from the call before.
void CloudSyncStatus::update(serviceControler* model) {
    // Saved before m_suspended is worked out again below; taken later, it would just equal the new
    // value.
    m_wasSuspended = m_suspended;
    // Failure is the starting point, so an id that no row knows keeps it without a branch of its
    // own.
    m_lastResult = ResultFailed;
    const QString folderService = model->getParam("CloudFolderService", false);
    // The text "Undefined" counts the same as no value.
    m_cloudFolderService = !folderService.isEmpty() && folderService != QLatin1String("Undefined");
    const QString mode = model->getParam("CloudSyncMode", false);
    // Sync is in use once it is switched on or has a folder on this computer:
    // the mode alone ("disabled" by default) is there before the user ever
    // turned it on, and a sync switched on whose folder was taken from it
    // still says why it stopped.
    m_enabled = model->getParam("serverType", false) == QLatin1String("portal") && !mode.isEmpty() &&
                (mode != QLatin1String("disabled") || !model->getParam("CloudSyncPath", false).isEmpty());
    // On a portal, mode "disabled" with a sync path set gives enabled and suspended; without a
    // path sync is not enabled, and so not suspended either.
    m_suspended = m_enabled && mode == QLatin1String("disabled");

    const QString id = model->getParam("CloudSyncServiceStatusId", false);
    if (id == QLatin1String("Connected")) {
        // Empty or non-numeric text reads as 0, so a connected sync without an internal number
        // shows as synced.
        const bool syncing = model->getParam("CloudSyncServiceStatusInternal", false).toInt() == kInternalSyncing;
        m_statusText = tr(syncing ? "IDS_SYNC_IN_PROGRESS" : "IDS_SYNCED");
        m_statusDetails = m_statusText;
        m_lastResult = syncing ? ResultInProgress : ResultOk;
    } else if (id == QLatin1String("Scanning")) {
        m_statusText = tr("IDS_SCANNING");
        // The number of files takes the place of the translation's %1 marker and reads as 0 when
        // the model has no number. This is the one status whose details differ from its text.
        m_statusDetails = tr("IDS_SCANNING_FILES").arg(model->getParam("CloudSyncServiceStatusScanningFiles", false).toInt());
        m_lastResult = ResultWorking;
    } else {
        // Stays only if no row matches: an id "Foo" shows as "Internal Error (Foo)" with a failed
        // result.
        m_statusText = "Internal Error (" + id + ")";
        for (const StatusRow& row : kRows) {
            if (id != QLatin1String(row.id)) continue;
            m_statusText = tr(row.key);
            m_lastResult = row.result;
            break;
        }
        // Copied after the search, so the details follow the row found and not the fallback text.
        m_statusDetails = m_statusText;
    }

    // Goes by the result of the status id, not by m_suspended. The ids "Off", "Off", "Synced" in
    // turn give two signals: one at the first "Off" and one at "Synced".
    if (m_lastResult == ResultSuspended && !m_suspendNotified) {
        // Set before the signal, so a directly connected slot that calls update again does not
        // cause a second one.
        m_suspendNotified = true;
        emit cloudSyncStatusChanged();
    } else if ((m_lastResult == ResultOk || m_lastResult == ResultInProgress || m_lastResult == ResultWorking) &&
               m_suspendNotified) {
        // A failed result does not come here and leaves the flag set: "Off", "ConnectionFailed",
        // "Off" gives a single signal, at the first "Off".
        m_suspendNotified = false;
        emit cloudSyncStatusChanged();
    }
}
