#pragma once
// faultfs in its FUSE mode (fuse.c) for one test: a pass-through of a
// backing folder mounted at a mount point, failing calls as the control
// file lists them. Unmounted, and its daemon ended, by the destructor.
// Mounts are made in the test process's private mount namespace
// (PrivateMounts.h), so none outlives the test binary.
#include "tests/support/ChildProcess.h"

#include <memory>
#include <string>

class FaultFsMount {
public:
    // Why this machine cannot mount one (not root, no /dev/fuse, the mode
    // not built), or empty.
    static std::string unavailable();

    // Mounts backing at mountPoint (both exist), the daemon's output in
    // logFile; mounted() tells whether it came up.
    FaultFsMount(const std::string& backing, const std::string& mountPoint, const std::string& control,
                 const std::string& hits, const std::string& logFile);
    ~FaultFsMount();
    FaultFsMount(const FaultFsMount&) = delete;
    FaultFsMount& operator=(const FaultFsMount&) = delete;

    bool mounted() const { return mMounted; }
    // Why it did not come up: the daemon's output.
    std::string failure() const;
    // Unmounts (lazily, as a user's umount -l would) and ends the daemon.
    void unmount();

private:
    std::string mMountPoint;
    std::string mLogFile;
    std::unique_ptr<ChildProcess> mDaemon;
    bool mMounted = false;
};
