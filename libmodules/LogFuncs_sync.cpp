#include "libmodules/LogFuncs_sync.h"

#include "libmodules/LogDetailsBuilder.h"
#include "libmodules/LogFuncs_shared.h"

namespace {
// BackupEnded and its failed and warning variants; only snapshot's mandatory flag differs.
void writeBackupSummary(int code, const char* className, bool snapshotMandatory,
                        E_SyncMode syncMode, const tDateTime& startTime,
                        E_ExecutionMode executionMode, E_GenericRC resultCode,
                        const std::string& resultMsg, long long totalFiles, long long totalSize,
                        long long changedFiles, long long changedSize, long long transferredFiles,
                        long long transferredSize, const std::string& snapshot,
                        const std::string& userName) {
    LogDetailsBuilder(code, className)
        .enumeration("syncMode", "SyncMode", syncMode)
        .date("startTime", startTime)
        .enumeration("executionMode", "ExecutionMode", executionMode)
        .enumeration("resultCode", "GenericRC", resultCode)
        .text("resultMsg", resultMsg)
        .number("totalFiles", totalFiles)
        .number("totalSize", totalSize)
        .number("changedFiles", changedFiles)
        .number("changedSize", changedSize)
        .number("transferredFiles", transferredFiles)
        .number("transferredSize", transferredSize)
        .text("snapshot", snapshot, snapshotMandatory)
        .write(userName);
}

void writePortalEvent(int code, const char* className, const std::string& name, const IPAddress& ip,
                      const std::string& userName) {
    LogDetailsBuilder(code, className).text("name", name).address("ip", ip).write(userName);
}

// The file-transfer codes differ only in which of filename and resultMsg are mandatory.
void writeFileTransfer(int code, const char* className, bool filenameMandatory,
                       bool resultMsgMandatory, E_BackupFileStatus backupFileStatus,
                       const std::string& snapshot, const std::string& filename,
                       const std::string& path, const tDateTime& startTime,
                       const tDateTime& endTime, E_GenericRC resultCode,
                       const std::string& resultMsg, long long totalBlocks,
                       long long transferedBlocks, long long totalSize, long long transferedSize,
                       const std::string& userName) {
    LogDetailsBuilder(code, className)
        .enumeration("backupFileStatus", "BackupFileStatus", backupFileStatus)
        .text("snapshot", snapshot)
        .text("filename", filename, filenameMandatory)
        .text("path", path, false)
        .date("startTime", startTime)
        .date("endTime", endTime)
        .enumeration("resultCode", "GenericRC", resultCode)
        .text("resultMsg", resultMsg, resultMsgMandatory)
        .number("totalBlocks", totalBlocks)
        .number("transferedBlocks", transferedBlocks)
        .number("totalSize", totalSize)
        .number("transferedSize", transferedSize)
        .write(userName);
}

// The cloud-sync file codes differ only in whether resultMsg is mandatory.
void writeCloudSyncFile(int code, const char* className, bool resultMsgMandatory,
                        E_BackupFileStatus backupFileStatus, E_CloudSyncDirection direction,
                        long long folderID, const std::string& folderName,
                        const std::string& filename, const std::string& path,
                        const tDateTime& startTime, const tDateTime& endTime,
                        E_GenericRC resultCode, const std::string& resultMsg, long long totalBlocks,
                        long long transferedBlocks, long long totalSize, long long transferedSize,
                        const std::string& folderOwner, const std::string& userName) {
    LogDetailsBuilder(code, className)
        .enumeration("backupFileStatus", "BackupFileStatus", backupFileStatus)
        .enumeration("direction", "CloudSyncDirection", direction)
        .number("folderID", folderID)
        .text("folderName", folderName, false)
        .text("filename", filename)
        .text("path", path, false)
        .date("startTime", startTime)
        .date("endTime", endTime)
        .enumeration("resultCode", "GenericRC", resultCode)
        .text("resultMsg", resultMsg, resultMsgMandatory)
        .number("totalBlocks", totalBlocks)
        .number("transferedBlocks", transferedBlocks)
        .number("totalSize", totalSize)
        .number("transferedSize", transferedSize)
        .text("folderOwner", folderOwner, false)
        .write(userName);
}

void writeOperationDetails(int code, const char* className, const std::string& snapshot,
                           const std::string& filename, const std::string& path,
                           E_GenericRC resultCode, const std::string& resultMsg,
                           const std::string& userName) {
    LogDetailsBuilder(code, className)
        .text("snapshot", snapshot)
        .text("filename", filename, false)
        .text("path", path, false)
        .enumeration("resultCode", "GenericRC", resultCode)
        .text("resultMsg", resultMsg)
        .write(userName);
}
}  // namespace

void LogBackupEnded(E_SyncMode syncMode, const tDateTime& startTime, E_ExecutionMode executionMode,
                    E_GenericRC resultCode, const std::string& resultMsg, long long totalFiles,
                    long long totalSize, long long changedFiles, long long changedSize,
                    long long transferredFiles, long long transferredSize,
                    const std::string& snapshot, const std::string& userName) {
    writeBackupSummary(20010, "BackupEnded", true, syncMode, startTime, executionMode, resultCode,
                       resultMsg, totalFiles, totalSize, changedFiles, changedSize,
                       transferredFiles, transferredSize, snapshot, userName);
}

void LogBackupFailed(E_SyncMode syncMode, const tDateTime& startTime, E_ExecutionMode executionMode,
                     E_GenericRC resultCode, const std::string& resultMsg, long long totalFiles,
                     long long totalSize, long long changedFiles, long long changedSize,
                     long long transferredFiles, long long transferredSize,
                     const std::string& snapshot, const std::string& userName) {
    writeBackupSummary(20020, "BackupFailed", false, syncMode, startTime, executionMode, resultCode,
                       resultMsg, totalFiles, totalSize, changedFiles, changedSize,
                       transferredFiles, transferredSize, snapshot, userName);
}

void LogConnectedToPortal(const std::string& name, const IPAddress& ip,
                          const std::string& userName) {
    writePortalEvent(20021, "ConnectedToPortal", name, ip, userName);
}

void LogDisconnectedFromPortal(const std::string& name, const IPAddress& ip,
                               const std::string& userName) {
    writePortalEvent(20022, "DisconnectedFromPortal", name, ip, userName);
}

void LogConnectionToPortalFailed(const std::string& name, const IPAddress& ip,
                                 const std::string& reason, long long retry,
                                 long long nextRetryDelay, const std::string& userName) {
    LogDetailsBuilder(20023, "ConnectionToPortalFailed")
        .text("name", name)
        .address("ip", ip, false)
        .text("reason", reason)
        .number("retry", retry)
        .number("nextRetryDelay", nextRetryDelay)
        .write(userName);
}

void LogFileTransferred(E_BackupFileStatus backupFileStatus, const std::string& snapshot,
                        const std::string& filename, const std::string& path,
                        const tDateTime& startTime, const tDateTime& endTime,
                        E_GenericRC resultCode, const std::string& resultMsg, long long totalBlocks,
                        long long transferedBlocks, long long totalSize, long long transferedSize,
                        const std::string& userName) {
    writeFileTransfer(20027, "FileTransferred", true, false, backupFileStatus, snapshot, filename,
                      path, startTime, endTime, resultCode, resultMsg, totalBlocks,
                      transferedBlocks, totalSize, transferedSize, userName);
}

void LogFileSyncFailed(const std::string& snapshot, const std::string& filename,
                       const std::string& path, E_GenericRC resultCode,
                       const std::string& resultMsg, const std::string& retry,
                       const std::string& userName) {
    LogDetailsBuilder(20043, "FileSyncFailed")
        .text("snapshot", snapshot)
        .text("filename", filename)
        .text("path", path)
        .enumeration("resultCode", "GenericRC", resultCode)
        .text("resultMsg", resultMsg)
        .text("retry", retry, false)
        .write(userName);
}

void LogFileTransferFailed(E_BackupFileStatus backupFileStatus, const std::string& snapshot,
                           const std::string& filename, const std::string& path,
                           const tDateTime& startTime, const tDateTime& endTime,
                           E_GenericRC resultCode, const std::string& resultMsg,
                           long long totalBlocks, long long transferedBlocks, long long totalSize,
                           long long transferedSize, const std::string& userName) {
    writeFileTransfer(20044, "FileTransferFailed", false, true, backupFileStatus, snapshot,
                      filename, path, startTime, endTime, resultCode, resultMsg, totalBlocks,
                      transferedBlocks, totalSize, transferedSize, userName);
}

void LogCloudConnectFailed(const std::string& serverName, const tDateTime& downSince,
                           const std::string& userName) {
    LogDetailsBuilder(20050, "CloudConnectFailed")
        .text("serverName", serverName)
        .date("downSince", downSince)
        .write(userName);
}

void LogCloudBackupFailed(const tDateTime& LastSuccess, const std::string& lastBackupError,
                          const std::string& userName) {
    LogDetailsBuilder(20051, "CloudBackupFailed")
        .date("LastSuccess", LastSuccess)
        .text("lastBackupError", lastBackupError)
        .write(userName);
}

void LogBMTaskEnded(const std::string& Name, const tDateTime& startTime,
                    E_ExecutionMode executionMode, E_GenericRC resultCode,
                    const std::string& resultMsg, long long totalFiles, long long totalSize,
                    long long transferredFiles, long long transferredSize,
                    const std::string& syncid, E_SyncMode syncMode, E_RepliType syncType,
                    const std::string& userName) {
    writeTaskSummary(20074, "BMTaskEnded", true, Name, startTime, executionMode, resultCode,
                     resultMsg, totalFiles, totalSize, transferredFiles, transferredSize, syncid,
                     syncMode, syncType, userName);
}

void LogBMTaskEndedWithErrors(const std::string& Name, const tDateTime& startTime,
                              E_ExecutionMode executionMode, E_GenericRC resultCode,
                              const std::string& resultMsg, long long totalFiles,
                              long long totalSize, long long transferredFiles,
                              long long transferredSize, const std::string& syncid,
                              E_SyncMode syncMode, E_RepliType syncType,
                              const std::string& userName) {
    writeTaskSummary(20075, "BMTaskEndedWithErrors", true, Name, startTime, executionMode,
                     resultCode, resultMsg, totalFiles, totalSize, transferredFiles,
                     transferredSize, syncid, syncMode, syncType, userName);
}

void LogBMTaskFailed(const std::string& Name, const tDateTime& startTime,
                     E_ExecutionMode executionMode, E_GenericRC resultCode,
                     const std::string& resultMsg, long long totalFiles, long long totalSize,
                     long long transferredFiles, long long transferredSize,
                     const std::string& syncid, E_SyncMode syncMode, E_RepliType syncType,
                     const std::string& userName) {
    writeTaskSummary(20076, "BMTaskFailed", true, Name, startTime, executionMode, resultCode,
                     resultMsg, totalFiles, totalSize, transferredFiles, transferredSize, syncid,
                     syncMode, syncType, userName);
}

void LogVolumeTransferred(const std::string& snapshot, const std::string& filename,
                          long long volTotalSize, long long transferred, long long incremental,
                          E_GenericRC resultCode, const std::string& resultMsg,
                          const std::string& userName) {
    LogDetailsBuilder(20080, "VolumeTransferred")
        .text("snapshot", snapshot)
        .text("filename", filename)
        .number("volTotalSize", volTotalSize)
        .number("transferred", transferred)
        .number("incremental", incremental)
        .enumeration("resultCode", "GenericRC", resultCode)
        .text("resultMsg", resultMsg, false)
        .write(userName);
}

void LogBackupEndedWithWarnings(E_SyncMode syncMode, const tDateTime& startTime,
                                E_ExecutionMode executionMode, E_GenericRC resultCode,
                                const std::string& resultMsg, long long totalFiles,
                                long long totalSize, long long changedFiles, long long changedSize,
                                long long transferredFiles, long long transferredSize,
                                const std::string& snapshot, const std::string& userName) {
    writeBackupSummary(20082, "BackupEndedWithWarnings", false, syncMode, startTime, executionMode,
                       resultCode, resultMsg, totalFiles, totalSize, changedFiles, changedSize,
                       transferredFiles, transferredSize, snapshot, userName);
}

void LogCloudSyncFileTransferred(E_BackupFileStatus backupFileStatus,
                                 E_CloudSyncDirection direction, long long folderID,
                                 const std::string& folderName, const std::string& filename,
                                 const std::string& path, const tDateTime& startTime,
                                 const tDateTime& endTime, E_GenericRC resultCode,
                                 const std::string& resultMsg, long long totalBlocks,
                                 long long transferedBlocks, long long totalSize,
                                 long long transferedSize, const std::string& folderOwner,
                                 const std::string& userName) {
    writeCloudSyncFile(20091, "CloudSyncFileTransferred", false, backupFileStatus, direction,
                       folderID, folderName, filename, path, startTime, endTime, resultCode,
                       resultMsg, totalBlocks, transferedBlocks, totalSize, transferedSize,
                       folderOwner, userName);
}

void LogCloudSyncFileTransferFailed(E_BackupFileStatus backupFileStatus,
                                    E_CloudSyncDirection direction, long long folderID,
                                    const std::string& folderName, const std::string& filename,
                                    const std::string& path, const tDateTime& startTime,
                                    const tDateTime& endTime, E_GenericRC resultCode,
                                    const std::string& resultMsg, long long totalBlocks,
                                    long long transferedBlocks, long long totalSize,
                                    long long transferedSize, const std::string& folderOwner,
                                    const std::string& userName) {
    writeCloudSyncFile(20092, "CloudSyncFileTransferFailed", true, backupFileStatus, direction,
                       folderID, folderName, filename, path, startTime, endTime, resultCode,
                       resultMsg, totalBlocks, transferedBlocks, totalSize, transferedSize,
                       folderOwner, userName);
}

void LogClocksOutOfSync(const tDateTime& localClock, const tDateTime& portalClock,
                        const std::string& userName) {
    LogDetailsBuilder(20096, "ClocksOutOfSync")
        .date("localClock", localClock)
        .date("portalClock", portalClock)
        .write(userName);
}

void LogCloudSyncFailed(const std::string& userName) {
    LogDetailsBuilder(20097, "CloudSyncFailed").write(userName);
}

void LogOperationInfoDetails(const std::string& snapshot, const std::string& filename,
                             const std::string& path, E_GenericRC resultCode,
                             const std::string& resultMsg, const std::string& userName) {
    writeOperationDetails(21040, "OperationInfoDetails", snapshot, filename, path, resultCode,
                          resultMsg, userName);
}

void LogOperationErrorDetails(const std::string& snapshot, const std::string& filename,
                              const std::string& path, E_GenericRC resultCode,
                              const std::string& resultMsg, const std::string& userName) {
    writeOperationDetails(21041, "OperationErrorDetails", snapshot, filename, path, resultCode,
                          resultMsg, userName);
}

void LogOperationWarningDetails(const std::string& snapshot, const std::string& filename,
                                const std::string& path, E_GenericRC resultCode,
                                const std::string& resultMsg, const std::string& userName) {
    writeOperationDetails(21042, "OperationWarningDetails", snapshot, filename, path, resultCode,
                          resultMsg, userName);
}

void LogEvictorNotification(const std::string& Status, const std::string& userName) {
    LogDetailsBuilder(50018, "EvictorNotification").text("Status", Status).write(userName);
}

void LogDeviceNotificationCacheIsFull(const std::string& Details, const std::string& userName) {
    LogDetailsBuilder(50019, "DeviceNotificationCacheIsFull")
        .text("Details", Details)
        .write(userName);
}

void LogTooMuchDataInNonEvictableFolders(const std::string& Details, const std::string& userName) {
    LogDetailsBuilder(50020, "TooMuchDataInNonEvictableFolders")
        .text("Details", Details)
        .write(userName);
}

void LogTooMuchDataAsAvaliableOffline(const std::string& Details, const std::string& userName) {
    LogDetailsBuilder(50021, "TooMuchDataAsAvaliableOffline")
        .text("Details", Details)
        .write(userName);
}

void LogThrottlingWritesAlert(const std::string& Details, const std::string& userName) {
    LogDetailsBuilder(50022, "ThrottlingWritesAlert").text("Details", Details).write(userName);
}

void LogPersistentChangeJournalDisabled(const std::string& userName) {
    LogDetailsBuilder(50023, "PersistentChangeJournalDisabled").write(userName);
}

void LogGlobalChangeWatchDisabled(const std::string& userName) {
    LogDetailsBuilder(50024, "GlobalChangeWatchDisabled").write(userName);
}
