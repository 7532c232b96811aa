#pragma once
// The waits and the size reading of a write connection's WAL checkpoints,
// apart so that tests can drive them: the real one sleeps with Boost
// interruption points and reads the WAL file's size from the file system.
// Called on the checkpoint thread and on callers of the checkpoints.
#include <string>

class WalCheckpointTiming {
public:
    virtual ~WalCheckpointTiming() = default;
    // An interruption point: boost::thread_interrupted ends the wait.
    virtual void sleepSeconds(int seconds);
    // Whole megabytes; 0 when the file cannot be read.
    virtual unsigned walFileSizeMB(const std::string& walPath);
};
