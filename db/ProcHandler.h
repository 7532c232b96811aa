#pragma once
// A supplier of computed status under "/proc", registered with
// ProcDBEngine::registerHandler, which owns it from then on.
// Threads: supply runs on the thread that reads the path.
#include "db/DataSet.h"

#include <string>

class ProcHandler {
public:
    virtual ~ProcHandler() = default;
    // path: the full path read, beginning "/proc/".
    virtual DataSet supply(const std::string& path) = 0;
};
