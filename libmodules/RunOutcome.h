#pragma once
// How a backup, replication or bare-metal run ended, as its log records give
// it: when it began, how it was started, its result and what it counted and
// sent. A plain value.
#include "common/tBaseTimeDate.h"
#include "libmodules/LogEnums.h"

#include <string>

struct RunOutcome {
    tDateTime startTime;
    E_ExecutionMode executionMode = 0;
    E_GenericRC resultCode = 0;
    std::string resultMsg;
    long long totalFiles = 0;
    long long totalSize = 0;
    long long transferredFiles = 0;
    long long transferredSize = 0;
};
