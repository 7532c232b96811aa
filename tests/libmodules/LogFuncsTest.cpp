/*
 * Calls the log functions and compares the rows they leave in the logs table, where a record has a
 * numeric code and a details text made of field:value pairs. Records are written asynchronously,
 * so a test drains the logger before it queries, and it finds its own rows by the user name it
 * passed. The outcomes differ by kind of mistake: an empty mandatory field turns the record into a
 * 30005 entry naming the class and field, while an unknown enumeration value or values that do not
 * fit the class throw and leave no row. The last test goes below the named functions and calls
 * writeLogRecord directly.
 */
#include "db/SchemaClass.h"
#include "db/SchemaExceptions.h"
#include "libmodules/LogFuncs.h"
#include "libmodules/LogFuncs_common.h"
#include "libmodules/LogFuncs_sync.h"
#include "libmodules/LogRecordBuilder.h"
#include "tests/support/LoggerTestSupport.h"
#include "tests/support/ScopedTimeZone.h"

#include <gtest/gtest.h>

#include <functional>
#include <sys/socket.h>

namespace {

using logtest::QuietTrace;
using logtest::TestLogger;

// One call of a log function and the one record it must leave.
struct LogCase {
    const char* name;
    // The call is stored and run later by expectEachRecord, so objects captured by reference must
    // live until that helper returns.
    std::function<void()> call;
    std::string expected;  // code|details
};

// Runs each case on an empty log and compares the record bob's call left.
template <size_t N>
void expectEachRecord(TestLogger& logger, const LogCase (&cases)[N]) {
    for (const LogCase& c : cases) {
        // Starting from an empty table ties the row found afterwards to this one call.
        logger.exec("DELETE FROM logs");
        c.call();
        // In this helper an ASSERT ends the helper and not the calling test. The remaining cases
        // are skipped, as their rows could no longer be told from late ones.
        ASSERT_TRUE(logger.drain()) << c.name;
        // Comparing whole lists also checks the number of rows, so a missing or a second record
        // fails. The columns of a row are joined with a bar, hence the form code|details.
        EXPECT_EQ((std::vector<std::string>{c.expected}),
                  logger.rows("SELECT code, details FROM logs WHERE username = 'bob'"))
            << c.name;
    }
}

TEST(LogFuncs, BuildersWriteTheirFieldsOrTheDroppedEntry) {
    QuietTrace quiet;
    TestLogger logger;
    const LogCase cases[] = {
        {"all fields", [] { LogReplicationFile(1, "s1", "f.txt", "/p", 0, "done", "bob"); },
         "20007|backupFileStatus:modified snapshot:s1 filename:f.txt path:/p resultCode:success "
         "resultMsg:done"},
        {"optional empty", [] { LogReplicationFile(2, "s1", "f.txt", "", 1, "", "bob"); },
         "20007|backupFileStatus:new snapshot:s1 filename:f.txt resultCode:failure"},
        {"two mandatory empty", [] { LogReplicationFile(0, "", "", "/p", 0, "", "bob"); },
         "30005|Class:ReplicationFile Field:filename"},
        {"via proxy", [] { LogConnectedToPortal("portal", IPAddress("0.0.0.1", AF_INET), "bob"); },
         "20021|name:portal ip:via proxy"},
        {"mandatory address unset", [] { LogConnectedToPortal("portal", IPAddress(), "bob"); },
         "30005|Class:ConnectedToPortal Field:ip"},
        {"optional address unset",
         [] { LogConnectionToPortalFailed("portal", IPAddress(), "refused", 0, 30, "bob"); },
         "20023|name:portal reason:refused retry:0 nextRetryDelay:30"},
        {"no fields", [] { LogAgentStartedUp("bob"); }, "50000|"},
    };
    expectEachRecord(logger, cases);
}

// The values that travel as one object land in their own fields, in the
// schema's order: a member passed to the wrong field shows here.
TEST(LogFuncs, GroupedValuesFillTheirOwnFields) {
    QuietTrace quiet;
    TestLogger logger;
    // Times are written as local time, so the zone is fixed to keep the expected texts the same on
    // each machine.
    ScopedTimeZone utc("UTC0");
    // The counts and sizes are all different, so two swapped members change the text. The times
    // are easy to follow: 1000 seconds is 00:16:40 and 2000 seconds is 00:33:20, and the colons
    // inside a value are escaped with a backslash.
    const RunOutcome run{tDateTime(1000), 1, 0, "run", 11, 12, 13, 14};
    const FileTransferOutcome transfer{tDateTime(1000), tDateTime(2000), 1, "sent", 31, 32, 33, 34};
    // An object's members need not stay together in the record. In the backup case the changed
    // counts 21 and 22 stand between 12 and 13 of the run, and in the cloud sync case the owner
    // alice comes last, far from folder 41 and its name.
    const LogCase cases[] = {
        {"backup", [&] { LogBackupEnded(0, run, 21, 22, "snap", "bob"); },
         "20010|syncMode:backup startTime:1970-01-01T00\\:16\\:40 executionMode:manual resultCode:success "
         "resultMsg:run totalFiles:11 totalSize:12 changedFiles:21 changedSize:22 transferredFiles:13 "
         "transferredSize:14 snapshot:snap"},
        {"replication", [&] { LogReplicationTaskEnded("host", run, "sid", 1, 1, "bob"); },
         "50011|Name:host startTime:1970-01-01T00\\:16\\:40 executionMode:manual resultCode:success resultMsg:run "
         "totalFiles:11 totalSize:12 transferredFiles:13 transferredSize:14 syncid:sid syncMode:sync syncType:remote"},
        {"file", [&] { LogFileTransferred(1, "snap", "f.txt", "/p", transfer, "bob"); },
         "20027|backupFileStatus:modified snapshot:snap filename:f.txt path:/p startTime:1970-01-01T00\\:16\\:40 "
         "endTime:1970-01-01T00\\:33\\:20 resultCode:failure resultMsg:sent totalBlocks:31 transferedBlocks:32 "
         "totalSize:33 transferedSize:34"},
        {"cloud sync",
         [&] { LogCloudSyncFileTransferred(1, 1, {41, "Docs", "alice"}, "f.txt", "/p", transfer, "bob"); },
         "20091|backupFileStatus:modified direction:upload folderID:41 folderName:Docs filename:f.txt path:/p "
         "startTime:1970-01-01T00\\:16\\:40 endTime:1970-01-01T00\\:33\\:20 resultCode:failure resultMsg:sent "
         "totalBlocks:31 transferedBlocks:32 totalSize:33 transferedSize:34 folderOwner:alice"},
    };
    expectEachRecord(logger, cases);
}

TEST(LogFuncs, UnknownEnumerationThrowsAndWritesNothing) {
    QuietTrace quiet;
    TestLogger logger;
    // No file status has the number 99. Unlike an empty mandatory field, this is reported to the
    // caller by an exception and not by a 30005 record.
    EXPECT_THROW(LogReplicationFile(99, "s1", "f", "", 0, "", "bob"), DBException);
    // Draining matters even though no row is expected; otherwise a count of 0 could just mean that
    // the writer had not got to it yet.
    ASSERT_TRUE(logger.drain());
    EXPECT_EQ(0, logger.count("username = 'bob'"));
}

TEST(LogFuncs, ValueHoldingAFieldMarkerReadsBackAsOneField) {
    QuietTrace quiet;
    TestLogger logger;
    // The path argument is empty and so is not written. If a path turns up when the record is read
    // back, it can only have been cut out of the message.
    LogReplicationFile(0, "s1", "f", "", 0, "failed at path:/x", "bob");
    ASSERT_TRUE(logger.drain());
    std::vector<std::string> details =
        logger.rows("SELECT details FROM logs WHERE username = 'bob'");
    ASSERT_EQ(1u, details.size());
    // The template supplies an entry for code 20007, and AddDetails parses the stored text into
    // its fields. This is the way back from the details text to separate values.
    DataSet entry = logger->GetLogTemplate(20007);
    logger->AddDetails(20007, entry, reinterpret_cast<const unsigned char*>(details[0].c_str()));
    EXPECT_STREQ("failed at path:/x", entry.get("resultMsg").value());
    // The message has to come back complete, and the path has to remain unset rather than become
    // "/x".
    EXPECT_EQ(DataSet::NullDataSet, entry.get("path"));
}

// Each named function's values fill its schema class exactly: a function
// whose parameters no longer match its class throws or writes 30005.
TEST(LogFuncs, EveryNamedFunctionWritesItsOwnClass) {
    QuietTrace quiet;
    TestLogger logger;
    // Debug entries and the deep audit are stored only when asked for.
    logger->SetMinLogSeverity(7);
    logger->getAsyncLogger()->mDeepAuditLogs = true;
    // A set address is needed here: with an unset one, classes such as ConnectedToPortal would
    // leave a 30005 record in place of their own.
    const IPAddress ip("10.0.0.1", AF_INET);
    // Text arguments are "v" and never empty, so that no mandatory field counts as missing. A row
    // names the schema class and not the code; the loop below looks the code up. A new log
    // function needs a row of its own here, as nothing adds one automatically.
    struct Case {
        const char* className;
        std::function<void()> call;
    } cases[] = {
        {"ReplicationFile", [&] { LogReplicationFile(0, "v", "v", "v", 0, "v", "every"); }},
        {"DupIPdetectedWarn", [&] { LogDupIPdetectedWarn("v", "every"); }},
        {"AgentStartedUp", [&] { LogAgentStartedUp("every"); }},
        {"ReplicationTaskEnded",
         [&] { LogReplicationTaskEnded("v", {tDateTime(1000), 0, 0, "v", 1, 1, 1, 1}, "v", 0, 0, "every"); }},
        {"ReplicationTaskFailed",
         [&] { LogReplicationTaskFailed("v", {tDateTime(1000), 0, 0, "v", 1, 1, 1, 1}, "v", 0, 0, "every"); }},
        {"ReplicationTaskStarted", [&] { LogReplicationTaskStarted("v", "v", 0, 0, "every"); }},
        {"ReplicationTaskEndedWithErrors",
         [&] { LogReplicationTaskEndedWithErrors("v", {tDateTime(1000), 0, 0, "v", 1, 1, 1, 1}, "v", 0, 0, "every"); }},
        {"VSSWriterFailed", [&] { LogVSSWriterFailed("v", "v", "v", "every"); }},
        {"PreBackupFailed", [&] { LogPreBackupFailed("v", "v", "every"); }},
        {"PostBackupFailed", [&] { LogPostBackupFailed("v", "v", "every"); }},
        {"ErrorLog", [&] { LogErrorLog("v", "every"); }},
        {"WarningLog", [&] { LogWarningLog("v", "every"); }},
        {"InfoLog", [&] { LogInfoLog("v", "every"); }},
        {"DebugLog", [&] { LogDebugLog("v", "every"); }},
        {"KernelLog", [&] { LogKernelLog("v", "every"); }},
        {"PopulateFolderFailed", [&] { LogPopulateFolderFailed("v", "every"); }},
        {"AuditLog", [&] { LogAuditLog("v", 0, "v", "every"); }},
        {"LogVolumeNotReady", [&] { LogLogVolumeNotReady("v", "every"); }},
        {"LogDBReset", [&] { LogLogDBReset("every"); }},
        {"AutoShareCreationFailed", [&] { LogAutoShareCreationFailed("v", "v", "every"); }},
        {"UPSDeviceAttached", [&] { LogUPSDeviceAttached("v", "every"); }},
        {"UPSDeviceDetached", [&] { LogUPSDeviceDetached("v", "every"); }},
        {"UPSDeviceOnACPower", [&] { LogUPSDeviceOnACPower("v", "every"); }},
        {"UPSDeviceOnBattery", [&] { LogUPSDeviceOnBattery("v", "every"); }},
        {"UPSDeviceLowBattery", [&] { LogUPSDeviceLowBattery("v", "every"); }},
        {"UPSDeviceShutDown", [&] { LogUPSDeviceShutDown("v", "every"); }},
        {"DeepAuditLog", [&] { LogDeepAuditLog("v", 0, 0, "v", "v", "v", "v", "every"); }},
        {"SyncLinuxMaxUserWatchesExceeded",
         [&] { LogSyncLinuxMaxUserWatchesExceeded("v", "every"); }},
        {"SyncListenerOverflow", [&] { LogSyncListenerOverflow("v", "every"); }},
        {"SyncLinuxAddWatchFailed", [&] { LogSyncLinuxAddWatchFailed("v", "every"); }},
        {"SendKeepAliveError", [&] { LogSendKeepAliveError("v", "every"); }},
        {"StartSelfScanVerification", [&] { LogStartSelfScanVerification("every"); }},
        {"FinishSelfScanVerification", [&] { LogFinishSelfScanVerification("v", "every"); }},
        {"UnplannedEvent", [&] { LogUnplannedEvent("v", "every"); }},
        {"Error", [&] { LogError("v", "every"); }},
        {"Warning", [&] { LogWarning("v", "every"); }},
        {"Notice", [&] { LogNotice("v", "every"); }},
        {"Info", [&] { LogInfo("v", "every"); }},
        {"LogDropped", [&] { LogLogDropped("v", "v", "every"); }},
        {"BackupEnded",
         [&] { LogBackupEnded(0, {tDateTime(1000), 0, 0, "v", 1, 1, 1, 1}, 1, 1, "v", "every"); }},
        {"BackupFailed",
         [&] { LogBackupFailed(0, {tDateTime(1000), 0, 0, "v", 1, 1, 1, 1}, 1, 1, "v", "every"); }},
        {"ConnectedToPortal", [&] { LogConnectedToPortal("v", ip, "every"); }},
        {"DisconnectedFromPortal", [&] { LogDisconnectedFromPortal("v", ip, "every"); }},
        {"ConnectionToPortalFailed",
         [&] { LogConnectionToPortalFailed("v", ip, "v", 1, 1, "every"); }},
        {"FileTransferred",
         [&] {
             // Start and end may be equal, and the counts may all be 1, because this test compares
             // nothing but the code. The placement of such values is covered by the test with
             // grouped values.
             LogFileTransferred(0, "v", "v", "v", {tDateTime(1000), tDateTime(1000), 0, "v", 1, 1, 1, 1}, "every");
         }},
        {"FileSyncFailed", [&] { LogFileSyncFailed("v", "v", "v", 0, "v", "v", "every"); }},
        {"FileTransferFailed",
         [&] {
             LogFileTransferFailed(0, "v", "v", "v", {tDateTime(1000), tDateTime(1000), 0, "v", 1, 1, 1, 1},
                                   "every");
         }},
        {"CloudConnectFailed", [&] { LogCloudConnectFailed("v", tDateTime(1000), "every"); }},
        {"CloudBackupFailed", [&] { LogCloudBackupFailed(tDateTime(1000), "v", "every"); }},
        {"BMTaskEnded",
         [&] { LogBMTaskEnded("v", {tDateTime(1000), 0, 0, "v", 1, 1, 1, 1}, "v", 0, 0, "every"); }},
        {"BMTaskEndedWithErrors",
         [&] { LogBMTaskEndedWithErrors("v", {tDateTime(1000), 0, 0, "v", 1, 1, 1, 1}, "v", 0, 0, "every"); }},
        {"BMTaskFailed",
         [&] { LogBMTaskFailed("v", {tDateTime(1000), 0, 0, "v", 1, 1, 1, 1}, "v", 0, 0, "every"); }},
        {"VolumeTransferred", [&] { LogVolumeTransferred("v", "v", 1, 1, 1, 0, "v", "every"); }},
        {"BackupEndedWithWarnings",
         [&] { LogBackupEndedWithWarnings(0, {tDateTime(1000), 0, 0, "v", 1, 1, 1, 1}, 1, 1, "v", "every"); }},
        {"CloudSyncFileTransferred",
         [&] {
             // The inner braces give the folder's id, name and owner in that order, as the cloud
             // sync case above shows with 41, Docs and alice.
             LogCloudSyncFileTransferred(0, 0, {1, "v", "v"}, "v", "v",
                                            {tDateTime(1000), tDateTime(1000), 0, "v", 1, 1, 1, 1}, "every");
         }},
        {"CloudSyncFileTransferFailed",
         [&] {
             LogCloudSyncFileTransferFailed(0, 0, {1, "v", "v"}, "v", "v",
                                               {tDateTime(1000), tDateTime(1000), 0, "v", 1, 1, 1, 1}, "every");
         }},
        {"ClocksOutOfSync", [&] { LogClocksOutOfSync(tDateTime(1000), tDateTime(1000), "every"); }},
        {"CloudSyncFailed", [&] { LogCloudSyncFailed("every"); }},
        {"OperationInfoDetails", [&] { LogOperationInfoDetails("v", "v", "v", 0, "v", "every"); }},
        {"OperationErrorDetails",
         [&] { LogOperationErrorDetails("v", "v", "v", 0, "v", "every"); }},
        {"OperationWarningDetails",
         [&] { LogOperationWarningDetails("v", "v", "v", 0, "v", "every"); }},
        {"EvictorNotification", [&] { LogEvictorNotification("v", "every"); }},
        {"DeviceNotificationCacheIsFull", [&] { LogDeviceNotificationCacheIsFull("v", "every"); }},
        {"TooMuchDataInNonEvictableFolders",
         [&] { LogTooMuchDataInNonEvictableFolders("v", "every"); }},
        {"TooMuchDataAsAvaliableOffline", [&] { LogTooMuchDataAsAvaliableOffline("v", "every"); }},
        {"ThrottlingWritesAlert", [&] { LogThrottlingWritesAlert("v", "every"); }},
        {"PersistentChangeJournalDisabled", [&] { LogPersistentChangeJournalDisabled("every"); }},
        {"GlobalChangeWatchDisabled", [&] { LogGlobalChangeWatchDisabled("every"); }},
    };
    for (const Case& c : cases) {
        logger.exec("DELETE FROM logs");
        // A function whose arguments do not fit its class throws at this point, and the class name
        // in the message tells which one. The test stops there, so later rows are not reached
        // until that one is corrected.
        ASSERT_NO_THROW(c.call()) << c.className;
        ASSERT_TRUE(logger.drain()) << c.className;
        // The expected code comes from the schema itself, so a class that gets another number
        // needs no change in this table.
        const std::string code =
            logtest::logSchema()->getClass(c.className)->getMeta("code", nullptr);
        // One row with the class's own code must be left. A record turned into a 30005 entry
        // carries the same user name, so it is found here and fails the comparison.
        EXPECT_EQ((std::vector<std::string>{code}),
                  logger.rows("SELECT code FROM logs WHERE username = 'every'"))
            << c.className;
    }
}

TEST(LogRecordBuilder, ValuesNotMatchingTheClassThrowAndWriteNothing) {
    QuietTrace quiet;
    TestLogger logger;
    const std::string portal = "portal";
    // One value is too few for this class, which has a name and an address.
    EXPECT_THROW(writeLogRecord("ConnectedToPortal", "bob", portal), Exception);
    // One value is too many here, since AgentStartedUp has no fields.
    EXPECT_THROW(writeLogRecord("AgentStartedUp", "bob", portal), Exception);
    // A class name that the schema cannot resolve to a log record gives a different exception from
    // a wrong number of values. "Log" is refused in the same way as a name that does not exist.
    EXPECT_THROW(writeLogRecord("NoSuchClass", "bob"), NoSuchElementEx);
    EXPECT_THROW(writeLogRecord("Log", "bob"), NoSuchElementEx);
    // Wait for the writer before counting, so that a record queued in spite of the exception would
    // be seen.
    ASSERT_TRUE(logger.drain());
    EXPECT_EQ(0, logger.count("username = 'bob'"));
}

}  // namespace
