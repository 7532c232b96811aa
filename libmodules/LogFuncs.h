#pragma once
// Record builders of the local backup and replication codes: one function per log
// class of the same name, taking its fields' values in the schema's order (a run's outcome as
// one value) and then the entry's user name; names and mandatory flags come from the schema class.
// An empty mandatory field writes code 30005 instead; an enumeration
// ordinal unknown to the schema throws DBException and writes nothing.
// Stateless; any thread.
#include "common/IPAddress.h"
#include "common/tBaseTimeDate.h"
#include "libmodules/LogEnums.h"
#include "libmodules/RunOutcome.h"

#include <string>

void LogReplicationFile(E_BackupFileStatus backupFileStatus, const std::string& snapshot,
                        const std::string& filename, const std::string& path,
                        E_GenericRC resultCode, const std::string& resultMsg,
                        const std::string& userName);
void LogDupIPdetectedWarn(const std::string& MacAddress, const std::string& userName);
void LogAgentStartedUp(const std::string& userName);
void LogReplicationTaskEnded(const std::string& Name, const RunOutcome& run, const std::string& syncid,
                             E_SyncMode syncMode, E_RepliType syncType, const std::string& userName);
void LogReplicationTaskFailed(const std::string& Name, const RunOutcome& run, const std::string& syncid,
                              E_SyncMode syncMode, E_RepliType syncType, const std::string& userName);
void LogReplicationTaskStarted(const std::string& Name, const std::string& syncid,
                               E_SyncMode syncMode, E_RepliType syncType,
                               const std::string& userName);
void LogReplicationTaskEndedWithErrors(const std::string& Name, const RunOutcome& run, const std::string& syncid,
                                       E_SyncMode syncMode, E_RepliType syncType, const std::string& userName);
void LogVSSWriterFailed(const std::string& mainError, const std::string& writer,
                        const std::string& writerError, const std::string& userName);
void LogPreBackupFailed(const std::string& operation, const std::string& error,
                        const std::string& userName);
void LogPostBackupFailed(const std::string& operation, const std::string& error,
                         const std::string& userName);
