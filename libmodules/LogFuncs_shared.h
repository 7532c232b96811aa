#pragma once
// Field layouts that several record builders share, so each layout is
// written once. Internal to the LogFuncs files. Stateless; any thread.
#include "common/tBaseTimeDate.h"
#include "libmodules/LogEnums.h"

#include <string>

// The summary of a replication or backup-manager task; only syncid's
// mandatory flag differs between its codes.
void writeTaskSummary(int code, const char* className, bool syncidMandatory,
                      const std::string& Name, const tDateTime& startTime,
                      E_ExecutionMode executionMode, E_GenericRC resultCode,
                      const std::string& resultMsg, long long totalFiles, long long totalSize,
                      long long transferredFiles, long long transferredSize,
                      const std::string& syncid, E_SyncMode syncMode, E_RepliType syncType,
                      const std::string& userName);
