/*
 * Checks how the status objects held by a serviceControler turn its params and backup states into
 * texts, results and flags. The tests write the params themselves and then call update(), so what
 * is checked follows from those values and not from an agent. The status objects remember their
 * earlier state between updates, which makes the order of updates within a test part of what is
 * tested. The fixture sets the API socket path before it builds the model and clears it only after
 * the model is gone.
 */
#include "UNIX_GUI/tray/serviceControler.h"
#include "common/Paths.h"
#include "tests/UNIX_GUI/TrayTestApp.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Each test gets a fresh model, so no remembered suspension carries over from one test to the
// next. Within a test, both the params and the status objects keep what earlier steps left.
class ServiceStatusTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the model exists, so that the model cannot pick up the path of a real agent
        // on the machine.
        Paths::setOverride(PathId::ApiSocket, folders.dir() / "no-agent");
        model = std::make_unique<serviceControler>(false, false);
        QObject::connect(model.get(), &serviceControler::cloudSyncStatusChanged, [this] { ++changes; });
    }
    void TearDown() override {
        // Destroyed here and not left to the member destructors, because those run after the
        // override has been cleared.
        model.reset();
        Paths::clearOverrides();
    }
    CloudSyncStatus& sync() { return *model->cloudSyncStatus; }
    // Brings the model to a configured portal sync with the given status id and updates the sync
    // status from it. It rewrites the same five params at each call, so a value from an earlier
    // call, such as an internal status of "17", does not linger. Other params are left alone; a
    // test that needs one sets it before calling.
    void syncStatus(const QString& id, const QString& internal = "0") {
        model->params["serverType"] = "portal";
        model->params["CloudSyncMode"] = "enabled";
        model->params["CloudSyncPath"] = "/home/ann/Cumulo";
        model->params["CloudSyncServiceStatusId"] = id;
        model->params["CloudSyncServiceStatusInternal"] = internal;
        sync().update(model.get());
    }

    TrayTestFolders folders;
    std::unique_ptr<serviceControler> model;
    // Counts cloudSyncStatusChanged. A test may set it back to 0 midway, which does not reset what
    // the model remembers.
    int changes = 0;
};

// Walks the known status ids through one model, so a row also shows that nothing of the row before
// it sticks. Several ids share a text without sharing a result: "InitializingConnection" and
// "ConnectingFolders" both read "Connecting...", but the first is ResultOk and the second
// ResultWorking. The last row shows that ids are case-sensitive: "synced" is not "Synced", so it
// is treated as unknown and reported as an internal error with the raw id in brackets.
TEST_F(ServiceStatusTest, SyncStatusTable) {
    struct Case {
        const char* id;
        const char* text;
        ServiceStatus::GeneralLastResult result;
    } cases[] = {
        {"Off", "Synchronization is suspended", ServiceStatus::ResultSuspended},
        {"NotInitialized", "Not initialized", ServiceStatus::ResultFailed},
        {"InitializingConnection", "Connecting...", ServiceStatus::ResultOk},
        {"ConnectingFolders", "Connecting...", ServiceStatus::ResultWorking},
        {"ConnectingFolder", "Connecting...", ServiceStatus::ResultWorking},
        {"Syncing", "Sync in progress", ServiceStatus::ResultInProgress},
        {"Connected", "Synced", ServiceStatus::ResultOk},
        {"Synced", "Synced", ServiceStatus::ResultOk},
        {"ClocksOutOfSync", "Clocks are out of sync", ServiceStatus::ResultFailed},
        {"FolderDisabled", "Cloud folder is disabled", ServiceStatus::ResultFailed},
        {"FolderEncrypted", "Cloud folder requires passphrase", ServiceStatus::ResultFailed},
        {"ConnectionFailed", "Failed to open connection", ServiceStatus::ResultFailed},
        {"InternalError", "Internal Error", ServiceStatus::ResultFailed},
        {"InvalidConfiguration", "Invalid Configuration", ServiceStatus::ResultFailed},
        {"VolumeUnavailable", "Local volume is currently unavailable", ServiceStatus::ResultFailed},
        {"NoFolder", "No folder selected for sync", ServiceStatus::ResultFailed},
        {"NoPermission", "No permission to access cloud folder", ServiceStatus::ResultFailed},
        {"DisconnectedPortal", "Not connected to portal", ServiceStatus::ResultFailed},
        {"NoDiskSpace", "Out of disk space", ServiceStatus::ResultFailed},
        {"OutOfQuota", "Out of quota", ServiceStatus::ResultFailed},
        {"FolderNotExist", "Selected cloud folder does not exist", ServiceStatus::ResultFailed},
        {"ServiceUnavailable", "Service is temporarily unavailable", ServiceStatus::ResultFailed},
        {"TargetFolderNotExists", "Target folder does not exist", ServiceStatus::ResultFailed},
        {"RejectedByPolicy", "Some files were rejected by policy.", ServiceStatus::ResultFailed},
        {"FailedFilesInReadOnlyFolder", "Can't sync changes to read-only folder", ServiceStatus::ResultFailed},
        {"ShouldSupportWinNtAcl", "Cannot synchronize this folder since Windows ACLs are enabled",
         ServiceStatus::ResultFailed},
        {"CatalogReadOnlyMode", "Portal is in Read Only mode", ServiceStatus::ResultFailed},
        {"InvalidAverageBlockSize", "Average block size greater than 4MB is unsupported", ServiceStatus::ResultFailed},
        // The names the agent reports.
        {"SyncOff", "Synchronization is suspended", ServiceStatus::ResultSuspended},
        {"Starting", "Connecting...", ServiceStatus::ResultOk},
        {"AttachingFolders", "Connecting...", ServiceStatus::ResultWorking},
        {"Idle", "Synced", ServiceStatus::ResultOk},
        {"NoError", "Synced", ServiceStatus::ResultOk},
        {"SyncInProgress", "Sync in progress", ServiceStatus::ResultInProgress},
        {"InternalFailure", "Internal Error", ServiceStatus::ResultFailed},
        {"SettingsNotConfigured", "Invalid Configuration", ServiceStatus::ResultFailed},
        {"NotConnectedToPortal", "Not connected to portal", ServiceStatus::ResultFailed},
        {"PortalStorageUnavailable", "Service is temporarily unavailable", ServiceStatus::ResultFailed},
        {"FolderOutOfQuota", "Out of quota", ServiceStatus::ResultFailed},
        {"ReadOnlyFolderFailures", "Can't sync changes to read-only folder", ServiceStatus::ResultFailed},
        {"PortalCatalogReadOnly", "Portal is in Read Only mode", ServiceStatus::ResultFailed},
        {"AttachResult6", "Clocks are out of sync", ServiceStatus::ResultFailed},
        {"AttachResult8", "Cannot synchronize this folder since Windows ACLs are enabled", ServiceStatus::ResultFailed},
        {"AttachResult9", "The portal refused to connect the folder", ServiceStatus::ResultFailed},
        {"UpgradingCacheDatabase", "Upgrading the sync database", ServiceStatus::ResultWorking},
        {"CreatingRecoveryCopy", "Making a recovery copy of the sync database", ServiceStatus::ResultWorking},
        {"synced", "Internal Error (synced)", ServiceStatus::ResultFailed},
    };
    for (const Case& c : cases) {
        syncStatus(c.id);
        // For these ids the short text and the details are the same; scanning, which has its own
        // test, is where they differ.
        EXPECT_EQ(sync().m_statusText, c.text) << c.id;
        EXPECT_EQ(sync().m_statusDetails, c.text) << c.id;
        EXPECT_EQ(sync().m_lastResult, c.result) << c.id;
    }
    // A nonzero internal status overrides the id: "Connected" reads "Synced" with "0" but "Sync in
    // progress" with "17".
    syncStatus("Connected", "17");
    EXPECT_EQ(sync().m_statusText, "Sync in progress");
    EXPECT_EQ(sync().m_lastResult, ServiceStatus::ResultInProgress);
}

TEST_F(ServiceStatusTest, ScanningCountsItemsInTheLocale) {
    // Has to be in place before syncStatus(), which runs the update that reads it.
    model->params["CloudSyncServiceStatusScanningFiles"] = "1234";
    syncStatus("Scanning");
    EXPECT_EQ(sync().m_statusText, "Scanning");
    // Only the details carry the count. 1234 becomes "1,234", which holds in a locale that groups
    // thousands with a comma.
    EXPECT_EQ(sync().m_statusDetails, "Scanning file system (1,234 items)");
    EXPECT_EQ(sync().m_lastResult, ServiceStatus::ResultWorking);
}

TEST_F(ServiceStatusTest, SuspensionIsAnnouncedOnEnteringAndLeaving) {
    // The first "Off" announces the suspension, the second changes nothing, and "Synced" announces
    // its end: two signals.
    for (const char* id : {"Off", "Off", "Synced"}) syncStatus(id);
    EXPECT_EQ(changes, 2);
    changes = 0;
    // Starts from the "Synced" left by the first part. "Off" gives the one signal; "NoFolder" does
    // not count as leaving suspension, so the second "Off" is not a new entry.
    for (const char* id : {"Off", "NoFolder", "Off"}) syncStatus(id);
    EXPECT_EQ(changes, 1) << "a failure in between neither clears nor repeats the announcement";
}

// Changes one model step by step, so each block of expectations depends on the params set in the
// blocks before it.
TEST_F(ServiceStatusTest, FlagsFollowTheModel) {
    model->params["serverType"] = "appliance";
    model->params["CloudSyncMode"] = "disabled";
    model->params["CloudFolderService"] = "Undefined";
    sync().update(model.get());
    EXPECT_FALSE(sync().m_enabled);
    EXPECT_FALSE(sync().m_suspended);
    EXPECT_FALSE(sync().m_cloudFolderService);
    model->params["serverType"] = "portal";
    model->params["CloudFolderService"] = "Cloud folders";
    sync().update(model.get());
    EXPECT_FALSE(sync().m_enabled) << "the default mode of a sync the user never turned on";
    EXPECT_FALSE(sync().m_suspended);
    // Only the path is new here, and the mode is still "disabled". With a folder chosen, that mode
    // means a sync that is set up but suspended, so both flags turn true; without one it meant a
    // sync that was never set up.
    model->params["CloudSyncPath"] = "/home/ann/Cumulo";
    sync().update(model.get());
    EXPECT_TRUE(sync().m_enabled);
    EXPECT_TRUE(sync().m_suspended);
    EXPECT_TRUE(sync().m_cloudFolderService);

    // This param concerns the backups, and both kinds read the same value. The file-level backup
    // is not available, so it is neither enabled nor suspended; the idle disk-level one is both.
    model->params["suspended"] = "true";
    model->flbState = backupStateNotAvailable;
    model->dlbState = backupStateIdle;
    model->fileLevelStatus->update(model.get());
    model->diskLevelStatus->update(model.get());
    EXPECT_FALSE(model->fileLevelStatus->m_enabled);
    EXPECT_FALSE(model->fileLevelStatus->m_suspended);
    EXPECT_TRUE(model->diskLevelStatus->m_enabled);
    EXPECT_TRUE(model->diskLevelStatus->m_suspended);
    model->params["suspended"] = "false";
    model->diskLevelStatus->update(model.get());
    // m_wasSuspended holds the state before this update. The previous update left the backup
    // suspended, so it is true while m_suspended has already turned false.
    EXPECT_TRUE(model->diskLevelStatus->m_wasSuspended);
    EXPECT_FALSE(model->diskLevelStatus->m_suspended);
}

}  // namespace
