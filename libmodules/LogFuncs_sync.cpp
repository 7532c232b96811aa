#include "libmodules/LogFuncs_sync.h"

#include "libmodules/LogDetailsBuilder.h"

void LogBackupEnded(E_SyncMode syncMode, const tDateTime& startTime, E_ExecutionMode executionMode,
                    E_GenericRC resultCode, const std::string& resultMsg, long long totalFiles,
                    long long totalSize, long long changedFiles, long long changedSize,
                    long long transferredFiles, long long transferredSize,
                    const std::string& snapshot, const std::string& userName) {
    LogDetailsBuilder(20010, "BackupEnded")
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
        .text("snapshot", snapshot)
        .write(userName);
}

void LogBackupFailed(E_SyncMode syncMode, const tDateTime& startTime, E_ExecutionMode executionMode,
                     E_GenericRC resultCode, const std::string& resultMsg, long long totalFiles,
                     long long totalSize, long long changedFiles, long long changedSize,
                     long long transferredFiles, long long transferredSize,
                     const std::string& snapshot, const std::string& userName) {
    LogDetailsBuilder(20020, "BackupFailed")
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
        .text("snapshot", snapshot, false)
        .write(userName);
}

void LogConnectedToPortal(const std::string& name, const IPAddress& ip,
                          const std::string& userName) {
    LogDetailsBuilder(20021, "ConnectedToPortal")
        .text("name", name)
        .address("ip", ip)
        .write(userName);
}

void LogDisconnectedFromPortal(const std::string& name, const IPAddress& ip,
                               const std::string& userName) {
    LogDetailsBuilder(20022, "DisconnectedFromPortal")
        .text("name", name)
        .address("ip", ip)
        .write(userName);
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
    LogDetailsBuilder(20027, "FileTransferred")
        .enumeration("backupFileStatus", "BackupFileStatus", backupFileStatus)
        .text("snapshot", snapshot)
        .text("filename", filename)
        .text("path", path, false)
        .date("startTime", startTime)
        .date("endTime", endTime)
        .enumeration("resultCode", "GenericRC", resultCode)
        .text("resultMsg", resultMsg, false)
        .number("totalBlocks", totalBlocks)
        .number("transferedBlocks", transferedBlocks)
        .number("totalSize", totalSize)
        .number("transferedSize", transferedSize)
        .write(userName);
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
    LogDetailsBuilder(20044, "FileTransferFailed")
        .enumeration("backupFileStatus", "BackupFileStatus", backupFileStatus)
        .text("snapshot", snapshot)
        .text("filename", filename, false)
        .text("path", path, false)
        .date("startTime", startTime)
        .date("endTime", endTime)
        .enumeration("resultCode", "GenericRC", resultCode)
        .text("resultMsg", resultMsg)
        .number("totalBlocks", totalBlocks)
        .number("transferedBlocks", transferedBlocks)
        .number("totalSize", totalSize)
        .number("transferedSize", transferedSize)
        .write(userName);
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
    LogDetailsBuilder(20074, "BMTaskEnded")
        .text("Name", Name)
        .date("startTime", startTime)
        .enumeration("executionMode", "ExecutionMode", executionMode)
        .enumeration("resultCode", "GenericRC", resultCode)
        .text("resultMsg", resultMsg)
        .number("totalFiles", totalFiles)
        .number("totalSize", totalSize)
        .number("transferredFiles", transferredFiles)
        .number("transferredSize", transferredSize)
        .text("syncid", syncid)
        .enumeration("syncMode", "SyncMode", syncMode)
        .enumeration("syncType", "RepliType", syncType)
        .write(userName);
}

void LogBMTaskEndedWithErrors(const std::string& Name, const tDateTime& startTime,
                              E_ExecutionMode executionMode, E_GenericRC resultCode,
                              const std::string& resultMsg, long long totalFiles,
                              long long totalSize, long long transferredFiles,
                              long long transferredSize, const std::string& syncid,
                              E_SyncMode syncMode, E_RepliType syncType,
                              const std::string& userName) {
    LogDetailsBuilder(20075, "BMTaskEndedWithErrors")
        .text("Name", Name)
        .date("startTime", startTime)
        .enumeration("executionMode", "ExecutionMode", executionMode)
        .enumeration("resultCode", "GenericRC", resultCode)
        .text("resultMsg", resultMsg)
        .number("totalFiles", totalFiles)
        .number("totalSize", totalSize)
        .number("transferredFiles", transferredFiles)
        .number("transferredSize", transferredSize)
        .text("syncid", syncid)
        .enumeration("syncMode", "SyncMode", syncMode)
        .enumeration("syncType", "RepliType", syncType)
        .write(userName);
}

void LogBMTaskFailed(const std::string& Name, const tDateTime& startTime,
                     E_ExecutionMode executionMode, E_GenericRC resultCode,
                     const std::string& resultMsg, long long totalFiles, long long totalSize,
                     long long transferredFiles, long long transferredSize,
                     const std::string& syncid, E_SyncMode syncMode, E_RepliType syncType,
                     const std::string& userName) {
    LogDetailsBuilder(20076, "BMTaskFailed")
        .text("Name", Name)
        .date("startTime", startTime)
        .enumeration("executionMode", "ExecutionMode", executionMode)
        .enumeration("resultCode", "GenericRC", resultCode)
        .text("resultMsg", resultMsg)
        .number("totalFiles", totalFiles)
        .number("totalSize", totalSize)
        .number("transferredFiles", transferredFiles)
        .number("transferredSize", transferredSize)
        .text("syncid", syncid)
        .enumeration("syncMode", "SyncMode", syncMode)
        .enumeration("syncType", "RepliType", syncType)
        .write(userName);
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
    LogDetailsBuilder(20082, "BackupEndedWithWarnings")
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
        .text("snapshot", snapshot, false)
        .write(userName);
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
    LogDetailsBuilder(20091, "CloudSyncFileTransferred")
        .enumeration("backupFileStatus", "BackupFileStatus", backupFileStatus)
        .enumeration("direction", "CloudSyncDirection", direction)
        .number("folderID", folderID)
        .text("folderName", folderName, false)
        .text("filename", filename)
        .text("path", path, false)
        .date("startTime", startTime)
        .date("endTime", endTime)
        .enumeration("resultCode", "GenericRC", resultCode)
        .text("resultMsg", resultMsg, false)
        .number("totalBlocks", totalBlocks)
        .number("transferedBlocks", transferedBlocks)
        .number("totalSize", totalSize)
        .number("transferedSize", transferedSize)
        .text("folderOwner", folderOwner, false)
        .write(userName);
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
    LogDetailsBuilder(20092, "CloudSyncFileTransferFailed")
        .enumeration("backupFileStatus", "BackupFileStatus", backupFileStatus)
        .enumeration("direction", "CloudSyncDirection", direction)
        .number("folderID", folderID)
        .text("folderName", folderName, false)
        .text("filename", filename)
        .text("path", path, false)
        .date("startTime", startTime)
        .date("endTime", endTime)
        .enumeration("resultCode", "GenericRC", resultCode)
        .text("resultMsg", resultMsg)
        .number("totalBlocks", totalBlocks)
        .number("transferedBlocks", transferedBlocks)
        .number("totalSize", totalSize)
        .number("transferedSize", transferedSize)
        .text("folderOwner", folderOwner, false)
        .write(userName);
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
    LogDetailsBuilder(21040, "OperationInfoDetails")
        .text("snapshot", snapshot)
        .text("filename", filename, false)
        .text("path", path, false)
        .enumeration("resultCode", "GenericRC", resultCode)
        .text("resultMsg", resultMsg)
        .write(userName);
}

void LogOperationErrorDetails(const std::string& snapshot, const std::string& filename,
                              const std::string& path, E_GenericRC resultCode,
                              const std::string& resultMsg, const std::string& userName) {
    LogDetailsBuilder(21041, "OperationErrorDetails")
        .text("snapshot", snapshot)
        .text("filename", filename, false)
        .text("path", path, false)
        .enumeration("resultCode", "GenericRC", resultCode)
        .text("resultMsg", resultMsg)
        .write(userName);
}

void LogOperationWarningDetails(const std::string& snapshot, const std::string& filename,
                                const std::string& path, E_GenericRC resultCode,
                                const std::string& resultMsg, const std::string& userName) {
    LogDetailsBuilder(21042, "OperationWarningDetails")
        .text("snapshot", snapshot)
        .text("filename", filename, false)
        .text("path", path, false)
        .enumeration("resultCode", "GenericRC", resultCode)
        .text("resultMsg", resultMsg)
        .write(userName);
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
