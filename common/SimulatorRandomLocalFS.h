#pragma once
// A simulated file system whose root listing produces synthetic files
// file1..fileN of a fixed size, for load tests of the backup side.
#include "common/LocalFS.h"

class SimulatorRandomLocalFS : public LocalFS {
public:
    SimulatorRandomLocalFS(int files, int sizeKiB);

    std::string getLocalFSPath() override;
    std::string getRealLocalFSPath() override;
    LocalFilesIterator* list(NetworkSharesHandler* handler, bool flag) override;

    class SimulatorRandomFilesIterator : public LocalFilesIterator {
    public:
        SimulatorRandomFilesIterator(int files, int sizeKiB);
        bool nextImpl() override;

    private:
        int mCounter;
        int mFiles;
        int mSizeKiB;
    };

private:
    int mFiles;
    int mSizeKiB;
};
