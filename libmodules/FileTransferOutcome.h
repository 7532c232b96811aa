#pragma once
// How one file's transfer went, as its log records give it: when it ran, its
// result, and the blocks and bytes it had and sent. A plain value.
#include "common/tBaseTimeDate.h"
#include "libmodules/LogEnums.h"

#include <string>

struct FileTransferOutcome {
    tDateTime startTime;
    tDateTime endTime;
    E_GenericRC resultCode = 0;
    std::string resultMsg;
    long long totalBlocks = 0;
    long long transferedBlocks = 0;
    long long totalSize = 0;
    long long transferedSize = 0;
};
