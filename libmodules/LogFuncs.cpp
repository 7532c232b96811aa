/*
 * Turns typed calls into log records by forwarding them to writeLogRecord: the log class name goes
 * first, the user name second and the field values after that. The functions keep no state and
 * check nothing themselves. Values are passed by position without field names, so the argument
 * order of each call is what ties a value to its field.
 */
#include "libmodules/LogFuncs.h"

#include "libmodules/LogRecordBuilder.h"

void LogReplicationFile(E_BackupFileStatus backupFileStatus, const std::string& snapshot,
                        const std::string& filename, const std::string& path,
                        E_GenericRC resultCode, const std::string& resultMsg,
                        const std::string& userName) {
    // snapshot, filename and path share one type, so swapping two of them would still compile and
    // put text under the wrong field.
    writeLogRecord("ReplicationFile", userName, backupFileStatus, snapshot, filename, path,
                   resultCode, resultMsg);
}

void LogDupIPdetectedWarn(const std::string& MacAddress, const std::string& userName) {
    writeLogRecord("DupIPdetectedWarn", userName, MacAddress);
}

void LogAgentStartedUp(const std::string& userName) {
    writeLogRecord("AgentStartedUp", userName);
}

void LogReplicationTaskEnded(const std::string& Name, const RunOutcome& run, const std::string& syncid,
                             E_SyncMode syncMode, E_RepliType syncType, const std::string& userName) {
    // The run is unpacked into eight values between Name and syncid, twelve in all, in the same
    // order that writeTaskSummary uses. syncMode and syncType are both aliases of int, so the
    // compiler would not notice them swapped.
    writeLogRecord("ReplicationTaskEnded", userName, Name, run.startTime, run.executionMode, run.resultCode,
                   run.resultMsg, run.totalFiles, run.totalSize, run.transferredFiles, run.transferredSize, syncid,
                   syncMode, syncType);
}

void LogReplicationTaskFailed(const std::string& Name, const RunOutcome& run, const std::string& syncid,
                              E_SyncMode syncMode, E_RepliType syncType, const std::string& userName) {
    // The failure is expressed by the class name; run.resultCode is forwarded without being
    // compared with it, so the caller has to choose the matching function.
    writeLogRecord("ReplicationTaskFailed", userName, Name, run.startTime, run.executionMode, run.resultCode,
                   run.resultMsg, run.totalFiles, run.totalSize, run.transferredFiles, run.transferredSize, syncid,
                   syncMode, syncType);
}

void LogReplicationTaskStarted(const std::string& Name, const std::string& syncid,
                               E_SyncMode syncMode, E_RepliType syncType,
                               const std::string& userName) {
    // A task that is just starting has no outcome, so the eight run values are absent and syncid
    // follows Name directly.
    writeLogRecord("ReplicationTaskStarted", userName, Name, syncid, syncMode, syncType);
}

void LogReplicationTaskEndedWithErrors(const std::string& Name, const RunOutcome& run, const std::string& syncid,
                                       E_SyncMode syncMode, E_RepliType syncType, const std::string& userName) {
    writeLogRecord("ReplicationTaskEndedWithErrors", userName, Name, run.startTime, run.executionMode, run.resultCode,
                   run.resultMsg, run.totalFiles, run.totalSize, run.transferredFiles, run.transferredSize, syncid,
                   syncMode, syncType);
}

void LogVSSWriterFailed(const std::string& mainError, const std::string& writer,
                        const std::string& writerError, const std::string& userName) {
    writeLogRecord("VSSWriterFailed", userName, mainError, writer, writerError);
}

void LogPreBackupFailed(const std::string& operation, const std::string& error,
                        const std::string& userName) {
    writeLogRecord("PreBackupFailed", userName, operation, error);
}

void LogPostBackupFailed(const std::string& operation, const std::string& error,
                         const std::string& userName) {
    writeLogRecord("PostBackupFailed", userName, operation, error);
}
