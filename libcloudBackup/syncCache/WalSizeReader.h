#pragma once
// Reads the size of a write connection's WAL file for its checkpoints,
// apart so that tests can hold the size: the real one asks the file system.
// Called on the checkpoint thread and on callers of the checkpoints.
#include <string>

class WalSizeReader {
public:
    virtual ~WalSizeReader() = default;
    // Whole megabytes; 0 when the file cannot be read.
    virtual unsigned walFileSizeMB(const std::string& walPath);
};
