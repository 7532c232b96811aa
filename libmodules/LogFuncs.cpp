#include "libmodules/LogFuncs.h"

#include "libmodules/LogDetailsBuilder.h"
#include "libmodules/LogFuncs_shared.h"

namespace {
void writeBackupStepFailed(int code, const char* className, const std::string& operation,
                           const std::string& error, const std::string& userName) {
    LogDetailsBuilder(code, className)
        .text("operation", operation)
        .text("error", error)
        .write(userName);
}
}  // namespace

void LogReplicationFile(E_BackupFileStatus backupFileStatus, const std::string& snapshot,
                        const std::string& filename, const std::string& path,
                        E_GenericRC resultCode, const std::string& resultMsg,
                        const std::string& userName) {
    LogDetailsBuilder(20007, "ReplicationFile")
        .enumeration("backupFileStatus", "BackupFileStatus", backupFileStatus)
        .text("snapshot", snapshot)
        .text("filename", filename)
        .text("path", path, false)
        .enumeration("resultCode", "GenericRC", resultCode)
        .text("resultMsg", resultMsg, false)
        .write(userName);
}

void LogDupIPdetectedWarn(const std::string& MacAddress, const std::string& userName) {
    LogDetailsBuilder(21043, "DupIPdetectedWarn")
        .text("MacAddress", MacAddress, false)
        .write(userName);
}

void LogAgentStartedUp(const std::string& userName) {
    LogDetailsBuilder(50000, "AgentStartedUp").write(userName);
}

void LogReplicationTaskEnded(const std::string& Name, const tDateTime& startTime,
                             E_ExecutionMode executionMode, E_GenericRC resultCode,
                             const std::string& resultMsg, long long totalFiles,
                             long long totalSize, long long transferredFiles,
                             long long transferredSize, const std::string& syncid,
                             E_SyncMode syncMode, E_RepliType syncType,
                             const std::string& userName) {
    writeTaskSummary(50011, "ReplicationTaskEnded", true, Name, startTime, executionMode,
                     resultCode, resultMsg, totalFiles, totalSize, transferredFiles,
                     transferredSize, syncid, syncMode, syncType, userName);
}

void LogReplicationTaskFailed(const std::string& Name, const tDateTime& startTime,
                              E_ExecutionMode executionMode, E_GenericRC resultCode,
                              const std::string& resultMsg, long long totalFiles,
                              long long totalSize, long long transferredFiles,
                              long long transferredSize, const std::string& syncid,
                              E_SyncMode syncMode, E_RepliType syncType,
                              const std::string& userName) {
    writeTaskSummary(50012, "ReplicationTaskFailed", false, Name, startTime, executionMode,
                     resultCode, resultMsg, totalFiles, totalSize, transferredFiles,
                     transferredSize, syncid, syncMode, syncType, userName);
}

void LogReplicationTaskStarted(const std::string& Name, const std::string& syncid,
                               E_SyncMode syncMode, E_RepliType syncType,
                               const std::string& userName) {
    LogDetailsBuilder(50013, "ReplicationTaskStarted")
        .text("Name", Name)
        .text("syncid", syncid)
        .enumeration("syncMode", "SyncMode", syncMode)
        .enumeration("syncType", "RepliType", syncType)
        .write(userName);
}

void LogReplicationTaskEndedWithErrors(const std::string& Name, const tDateTime& startTime,
                                       E_ExecutionMode executionMode, E_GenericRC resultCode,
                                       const std::string& resultMsg, long long totalFiles,
                                       long long totalSize, long long transferredFiles,
                                       long long transferredSize, const std::string& syncid,
                                       E_SyncMode syncMode, E_RepliType syncType,
                                       const std::string& userName) {
    writeTaskSummary(50014, "ReplicationTaskEndedWithErrors", true, Name, startTime, executionMode,
                     resultCode, resultMsg, totalFiles, totalSize, transferredFiles,
                     transferredSize, syncid, syncMode, syncType, userName);
}

void LogVSSWriterFailed(const std::string& mainError, const std::string& writer,
                        const std::string& writerError, const std::string& userName) {
    LogDetailsBuilder(50015, "VSSWriterFailed")
        .text("mainError", mainError)
        .text("writer", writer)
        .text("writerError", writerError)
        .write(userName);
}

void LogPreBackupFailed(const std::string& operation, const std::string& error,
                        const std::string& userName) {
    writeBackupStepFailed(50016, "PreBackupFailed", operation, error, userName);
}

void LogPostBackupFailed(const std::string& operation, const std::string& error,
                         const std::string& userName) {
    writeBackupStepFailed(50017, "PostBackupFailed", operation, error, userName);
}
