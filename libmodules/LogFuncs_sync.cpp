/*
 * Forwards cloud backup, portal connection, file transfer and cloud sync events to writeLogRecord,
 * one log class per function. Grouped arguments (a run, a transfer, a folder) are unpacked here
 * into single values, sometimes with separate arguments placed between their members, so a
 * record's layout is fixed by the call and not by the grouped type. The values carry no names on
 * the way, which makes their position the link to the schema's fields. Nothing is kept between
 * calls, and the success, warning and failure variants are chosen by the caller.
 */
#include "libmodules/LogFuncs_sync.h"

#include "libmodules/LogRecordBuilder.h"

void LogBackupEnded(E_SyncMode syncMode, const RunOutcome& run, long long changedFiles, long long changedSize,
                    const std::string& snapshot, const std::string& userName) {
    // changedFiles and changedSize come from outside the run and go between its totals and its
    // transferred counts. With 100 files in total, 10 changed and 8 transferred, the file counts
    // are passed as 100, 10, 8, each followed by its size. These are whole-number values, so a
    // wrong order would compile unnoticed.
    writeLogRecord("BackupEnded", userName, syncMode, run.startTime, run.executionMode, run.resultCode, run.resultMsg,
                   run.totalFiles, run.totalSize, changedFiles, changedSize, run.transferredFiles, run.transferredSize,
                   snapshot);
}

void LogBackupFailed(E_SyncMode syncMode, const RunOutcome& run, long long changedFiles, long long changedSize,
                     const std::string& snapshot, const std::string& userName) {
    // The twelve values are laid out as in LogBackupEnded. The result code does not steer the
    // class: a run holding RC_FAILURE (1) that is given to LogBackupEnded is still submitted as
    // BackupEnded.
    writeLogRecord("BackupFailed", userName, syncMode, run.startTime, run.executionMode, run.resultCode, run.resultMsg,
                   run.totalFiles, run.totalSize, changedFiles, changedSize, run.transferredFiles, run.transferredSize,
                   snapshot);
}

void LogConnectedToPortal(const std::string& name, const IPAddress& ip,
                          const std::string& userName) {
    // The address is passed on as an IPAddress and not as text, leaving its conversion to the
    // record writer.
    writeLogRecord("ConnectedToPortal", userName, name, ip);
}

void LogDisconnectedFromPortal(const std::string& name, const IPAddress& ip,
                               const std::string& userName) {
    writeLogRecord("DisconnectedFromPortal", userName, name, ip);
}

void LogConnectionToPortalFailed(const std::string& name, const IPAddress& ip,
                                 const std::string& reason, long long retry,
                                 long long nextRetryDelay, const std::string& userName) {
    // retry and nextRetryDelay are both long long, so their order matters and the compiler cannot
    // check it. No unit is attached to the delay here; the number is passed as given.
    writeLogRecord("ConnectionToPortalFailed", userName, name, ip, reason, retry, nextRetryDelay);
}

void LogFileTransferred(E_BackupFileStatus backupFileStatus, const std::string& snapshot, const std::string& filename,
                        const std::string& path, const FileTransferOutcome& transfer, const std::string& userName) {
    // The transfer is unpacked after path as two times, the result pair, then blocks and sizes,
    // with the total ahead of the transferred amount in both pairs. For 4 of 10 blocks the block
    // values are passed as 10, 4.
    writeLogRecord("FileTransferred", userName, backupFileStatus, snapshot, filename, path, transfer.startTime,
                   transfer.endTime, transfer.resultCode, transfer.resultMsg, transfer.totalBlocks,
                   transfer.transferedBlocks, transfer.totalSize, transfer.transferedSize);
}

void LogFileSyncFailed(const std::string& snapshot, const std::string& filename,
                       const std::string& path, E_GenericRC resultCode,
                       const std::string& resultMsg, const std::string& retry,
                       const std::string& userName) {
    // retry is a string in this record, unlike the number of the same name in
    // LogConnectionToPortalFailed. There is no file status and no transfer data, so the result
    // code and message carry the outcome.
    writeLogRecord("FileSyncFailed", userName, snapshot, filename, path, resultCode, resultMsg,
                   retry);
}

void LogFileTransferFailed(E_BackupFileStatus backupFileStatus, const std::string& snapshot,
                           const std::string& filename, const std::string& path, const FileTransferOutcome& transfer,
                           const std::string& userName) {
    // Same twelve values and order as LogFileTransferred, so a change to the field order of one
    // class does not carry over to the other and both calls need checking.
    writeLogRecord("FileTransferFailed", userName, backupFileStatus, snapshot, filename, path, transfer.startTime,
                   transfer.endTime, transfer.resultCode, transfer.resultMsg, transfer.totalBlocks,
                   transfer.transferedBlocks, transfer.totalSize, transfer.transferedSize);
}

void LogCloudConnectFailed(const std::string& serverName, const tDateTime& downSince,
                           const std::string& userName) {
    writeLogRecord("CloudConnectFailed", userName, serverName, downSince);
}

void LogCloudBackupFailed(const tDateTime& LastSuccess, const std::string& lastBackupError,
                          const std::string& userName) {
    // The date goes first and the error text second, the reverse of LogCloudConnectFailed, where
    // the server name precedes the date.
    writeLogRecord("CloudBackupFailed", userName, LastSuccess, lastBackupError);
}

void LogBMTaskEnded(const std::string& Name, const RunOutcome& run, const std::string& syncid, E_SyncMode syncMode,
                    E_RepliType syncType, const std::string& userName) {
    // Uses the layout of the replication task records: Name, eight run values, then syncid,
    // syncMode and syncType. The two sibling functions below repeat it under their own class
    // names, so a field added to the layout has to be added in each call.
    writeLogRecord("BMTaskEnded", userName, Name, run.startTime, run.executionMode, run.resultCode, run.resultMsg,
                   run.totalFiles, run.totalSize, run.transferredFiles, run.transferredSize, syncid, syncMode,
                   syncType);
}

void LogBMTaskEndedWithErrors(const std::string& Name, const RunOutcome& run, const std::string& syncid,
                              E_SyncMode syncMode, E_RepliType syncType, const std::string& userName) {
    writeLogRecord("BMTaskEndedWithErrors", userName, Name, run.startTime, run.executionMode, run.resultCode,
                   run.resultMsg, run.totalFiles, run.totalSize, run.transferredFiles, run.transferredSize, syncid,
                   syncMode, syncType);
}

void LogBMTaskFailed(const std::string& Name, const RunOutcome& run, const std::string& syncid, E_SyncMode syncMode,
                     E_RepliType syncType, const std::string& userName) {
    writeLogRecord("BMTaskFailed", userName, Name, run.startTime, run.executionMode, run.resultCode, run.resultMsg,
                   run.totalFiles, run.totalSize, run.transferredFiles, run.transferredSize, syncid, syncMode,
                   syncType);
}

void LogVolumeTransferred(const std::string& snapshot, const std::string& filename,
                          long long volTotalSize, long long transferred, long long incremental,
                          E_GenericRC resultCode, const std::string& resultMsg,
                          const std::string& userName) {
    // The three sizes are adjacent and of one type, so they need care when edited. The result pair
    // comes after the numbers here, while in the backup and file transfer records it comes before
    // them.
    writeLogRecord("VolumeTransferred", userName, snapshot, filename, volTotalSize, transferred,
                   incremental, resultCode, resultMsg);
}

void LogBackupEndedWithWarnings(E_SyncMode syncMode, const RunOutcome& run, long long changedFiles,
                                long long changedSize, const std::string& snapshot, const std::string& userName) {
    // Keeps the layout of LogBackupEnded, with the changed counts in the middle. RC_WARNINGS (3)
    // in the run is neither required nor set by this call.
    writeLogRecord("BackupEndedWithWarnings", userName, syncMode, run.startTime, run.executionMode, run.resultCode,
                   run.resultMsg, run.totalFiles, run.totalSize, changedFiles, changedSize, run.transferredFiles,
                   run.transferredSize, snapshot);
}

void LogCloudSyncFileTransferred(E_BackupFileStatus backupFileStatus, E_CloudSyncDirection direction,
                                 const SyncFolderLabel& folder, const std::string& filename, const std::string& path,
                                 const FileTransferOutcome& transfer, const std::string& userName) {
    // The folder is split up: id and name follow the direction, while owner goes last, after the
    // transfer sizes, making fifteen values. Moving owner up beside the name would shift each
    // value after it by one field. backupFileStatus and direction are both int aliases, so
    // swapping them would also compile.
    writeLogRecord("CloudSyncFileTransferred", userName, backupFileStatus, direction, folder.id, folder.name, filename,
                   path, transfer.startTime, transfer.endTime, transfer.resultCode, transfer.resultMsg,
                   transfer.totalBlocks, transfer.transferedBlocks, transfer.totalSize, transfer.transferedSize,
                   folder.owner);
}

void LogCloudSyncFileTransferFailed(E_BackupFileStatus backupFileStatus, E_CloudSyncDirection direction,
                                    const SyncFolderLabel& folder, const std::string& filename, const std::string& path,
                                    const FileTransferOutcome& transfer, const std::string& userName) {
    // The folder is split in the same way as in the success record, with owner at the end.
    writeLogRecord("CloudSyncFileTransferFailed", userName, backupFileStatus, direction, folder.id, folder.name,
                   filename, path, transfer.startTime, transfer.endTime, transfer.resultCode, transfer.resultMsg,
                   transfer.totalBlocks, transfer.transferedBlocks, transfer.totalSize, transfer.transferedSize,
                   folder.owner);
}

void LogClocksOutOfSync(const tDateTime& localClock, const tDateTime& portalClock,
                        const std::string& userName) {
    // Both clocks are of one type, with the local one first. The difference between them is not
    // computed, so a reader of the record has to derive it.
    writeLogRecord("ClocksOutOfSync", userName, localClock, portalClock);
}

void LogCloudSyncFailed(const std::string& userName) {
    writeLogRecord("CloudSyncFailed", userName);
}

void LogOperationInfoDetails(const std::string& snapshot, const std::string& filename,
                             const std::string& path, E_GenericRC resultCode,
                             const std::string& resultMsg, const std::string& userName) {
    // The info, error and warning variants pass identical values; the class name sets them apart,
    // and resultCode is not compared with the variant chosen.
    writeLogRecord("OperationInfoDetails", userName, snapshot, filename, path, resultCode,
                   resultMsg);
}

void LogOperationErrorDetails(const std::string& snapshot, const std::string& filename,
                              const std::string& path, E_GenericRC resultCode,
                              const std::string& resultMsg, const std::string& userName) {
    writeLogRecord("OperationErrorDetails", userName, snapshot, filename, path, resultCode,
                   resultMsg);
}

void LogOperationWarningDetails(const std::string& snapshot, const std::string& filename,
                                const std::string& path, E_GenericRC resultCode,
                                const std::string& resultMsg, const std::string& userName) {
    writeLogRecord("OperationWarningDetails", userName, snapshot, filename, path, resultCode,
                   resultMsg);
}

void LogEvictorNotification(const std::string& Status, const std::string& userName) {
    // Status is free text here, not one of the enumeration ordinals, so no option lookup is asked
    // for on this value.
    writeLogRecord("EvictorNotification", userName, Status);
}

void LogDeviceNotificationCacheIsFull(const std::string& Details, const std::string& userName) {
    writeLogRecord("DeviceNotificationCacheIsFull", userName, Details);
}

void LogTooMuchDataInNonEvictableFolders(const std::string& Details, const std::string& userName) {
    writeLogRecord("TooMuchDataInNonEvictableFolders", userName, Details);
}

void LogTooMuchDataAsAvaliableOffline(const std::string& Details, const std::string& userName) {
    writeLogRecord("TooMuchDataAsAvaliableOffline", userName, Details);
}

void LogThrottlingWritesAlert(const std::string& Details, const std::string& userName) {
    writeLogRecord("ThrottlingWritesAlert", userName, Details);
}

void LogPersistentChangeJournalDisabled(const std::string& userName) {
    // With no field values to pass, the class name and the user name are what this record consists
    // of.
    writeLogRecord("PersistentChangeJournalDisabled", userName);
}

void LogGlobalChangeWatchDisabled(const std::string& userName) {
    writeLogRecord("GlobalChangeWatchDisabled", userName);
}
