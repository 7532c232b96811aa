#pragma once
// The size reading of a write connection's WAL checkpoints, apart so that
// tests can drive it: the real one reads the WAL file's size from the file
// system. Its waits are counted on the uptime clock (common/UptimeWait.h).
// Called on the checkpoint thread and on callers of the checkpoints.
#include <string>

class WalCheckpointTiming {
public:
    virtual ~WalCheckpointTiming() = default;
    // Whole megabytes; 0 when the file cannot be read.
    virtual unsigned walFileSizeMB(const std::string& walPath);
};
