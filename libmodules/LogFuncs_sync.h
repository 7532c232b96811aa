/*
 * Offers typed calls for recording backup, portal, transfer and sync events, so that callers need
 * neither class names nor field names. Each call stands alone, with no setup step and no result
 * returned. Values that belong together arrive as one object passed by const reference, and the
 * user name is the last parameter throughout. Choosing among the success, warning and failure
 * functions is up to the caller, as no call derives it from the result code.
 */
#pragma once
// Record builders of the cloud backup, portal connection and cloud sync codes: one function per log
// class of the same name, taking its fields' values in the schema's order (those that travel
// together as one value: a run's outcome, a file transfer's, a synced folder) and then the
// entry's user name; names and mandatory flags come from the schema class.
// An empty mandatory field writes code 30005 instead; an enumeration
// ordinal unknown to the schema throws DBException and writes nothing.
// Stateless; any thread.
#include "common/IPAddress.h"
#include "common/tBaseTimeDate.h"
#include "libmodules/FileTransferOutcome.h"
#include "libmodules/LogEnums.h"
#include "libmodules/RunOutcome.h"
#include "libmodules/SyncFolderLabel.h"

#include <string>

// The changed counts are separate parameters because they are read from here and not from the run;
// the files count comes before the size.
void LogBackupEnded(E_SyncMode syncMode, const RunOutcome& run, long long changedFiles, long long changedSize,
                    const std::string& snapshot, const std::string& userName);
void LogBackupFailed(E_SyncMode syncMode, const RunOutcome& run, long long changedFiles, long long changedSize,
                     const std::string& snapshot, const std::string& userName);
void LogConnectedToPortal(const std::string& name, const IPAddress& ip,
                          const std::string& userName);
void LogDisconnectedFromPortal(const std::string& name, const IPAddress& ip,
                               const std::string& userName);
// retry and nextRetryDelay can be swapped at the call site without a compile error, as both are
// long long.
void LogConnectionToPortalFailed(const std::string& name, const IPAddress& ip,
                                 const std::string& reason, long long retry,
                                 long long nextRetryDelay, const std::string& userName);
// Takes the same parameters as LogFileTransferFailed, so the caller has to pick the one that
// agrees with transfer.resultCode.
void LogFileTransferred(E_BackupFileStatus backupFileStatus, const std::string& snapshot, const std::string& filename,
                        const std::string& path, const FileTransferOutcome& transfer, const std::string& userName);
// retry is text here, so a caller holding a number has to convert it first.
void LogFileSyncFailed(const std::string& snapshot, const std::string& filename,
                       const std::string& path, E_GenericRC resultCode,
                       const std::string& resultMsg, const std::string& retry,
                       const std::string& userName);
void LogFileTransferFailed(E_BackupFileStatus backupFileStatus, const std::string& snapshot,
                           const std::string& filename, const std::string& path, const FileTransferOutcome& transfer,
                           const std::string& userName);
// downSince is a point in time, not a duration.
void LogCloudConnectFailed(const std::string& serverName, const tDateTime& downSince,
                           const std::string& userName);
void LogCloudBackupFailed(const tDateTime& LastSuccess, const std::string& lastBackupError,
                          const std::string& userName);
// The enumeration parameters are int aliases, so passing syncType before syncMode compiles and
// records the wrong options.
void LogBMTaskEnded(const std::string& Name, const RunOutcome& run, const std::string& syncid, E_SyncMode syncMode,
                    E_RepliType syncType, const std::string& userName);
void LogBMTaskEndedWithErrors(const std::string& Name, const RunOutcome& run, const std::string& syncid,
                              E_SyncMode syncMode, E_RepliType syncType, const std::string& userName);
void LogBMTaskFailed(const std::string& Name, const RunOutcome& run, const std::string& syncid, E_SyncMode syncMode,
                     E_RepliType syncType, const std::string& userName);
// The sizes are expected in the order total, transferred, incremental. The function does not check
// that they are consistent with one another.
void LogVolumeTransferred(const std::string& snapshot, const std::string& filename,
                          long long volTotalSize, long long transferred, long long incremental,
                          E_GenericRC resultCode, const std::string& resultMsg,
                          const std::string& userName);
// Has the same parameter list as LogBackupEnded and LogBackupFailed, which lets a caller switch
// between the three on the run's result.
void LogBackupEndedWithWarnings(E_SyncMode syncMode, const RunOutcome& run, long long changedFiles,
                                long long changedSize, const std::string& snapshot, const std::string& userName);
// The status comes before the direction, and both accept a plain int. The folder's id, name and
// owner are read from one object, so they need to describe the same folder.
void LogCloudSyncFileTransferred(E_BackupFileStatus backupFileStatus, E_CloudSyncDirection direction,
                                 const SyncFolderLabel& folder, const std::string& filename, const std::string& path,
                                 const FileTransferOutcome& transfer, const std::string& userName);
void LogCloudSyncFileTransferFailed(E_BackupFileStatus backupFileStatus, E_CloudSyncDirection direction,
                                    const SyncFolderLabel& folder, const std::string& filename, const std::string& path,
                                    const FileTransferOutcome& transfer, const std::string& userName);
// The local clock is the first argument; reversing the two would compile and record each time
// under the other's field.
void LogClocksOutOfSync(const tDateTime& localClock, const tDateTime& portalClock,
                        const std::string& userName);
void LogCloudSyncFailed(const std::string& userName);
// These three differ in the class they record under and share one parameter list, in which
// snapshot, filename and path are adjacent strings that must stay in this order.
void LogOperationInfoDetails(const std::string& snapshot, const std::string& filename,
                             const std::string& path, E_GenericRC resultCode,
                             const std::string& resultMsg, const std::string& userName);
void LogOperationErrorDetails(const std::string& snapshot, const std::string& filename,
                              const std::string& path, E_GenericRC resultCode,
                              const std::string& resultMsg, const std::string& userName);
void LogOperationWarningDetails(const std::string& snapshot, const std::string& filename,
                                const std::string& path, E_GenericRC resultCode,
                                const std::string& resultMsg, const std::string& userName);
// The text is recorded as given. If its field is mandatory in the schema, an empty string costs
// the record, so callers should pass something meaningful.
void LogEvictorNotification(const std::string& Status, const std::string& userName);
void LogDeviceNotificationCacheIsFull(const std::string& Details, const std::string& userName);
void LogTooMuchDataInNonEvictableFolders(const std::string& Details, const std::string& userName);
void LogTooMuchDataAsAvaliableOffline(const std::string& Details, const std::string& userName);
void LogThrottlingWritesAlert(const std::string& Details, const std::string& userName);
// The user name is the sole input of this call and the next one, so neither record can say which
// volume or folder was concerned.
void LogPersistentChangeJournalDisabled(const std::string& userName);
void LogGlobalChangeWatchDisabled(const std::string& userName);
