/*
 * Runs the faultfs daemon as a child process and ties its mount to the object's life. The
 * constructor starts it and waits until the mount point shows up as FUSE or the daemon exits. A
 * test asks unavailable() first and checks mounted() afterwards, with failure() giving the
 * daemon's log.
 */
#include "tests/support/faultfs/FaultFsMount.h"

#include "tests/support/Eventually.h"
#include "tests/support/SourceTree.h"

#include <sys/mount.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

constexpr long kFuseMagic = 0x65735546;

bool isFuse(const std::string& path) {
    struct statfs st;
    return ::statfs(path.c_str(), &st) == 0 && st.f_type == kFuseMagic;
}

}  // namespace

std::string FaultFsMount::unavailable() {
    if (geteuid() != 0) return "mounting needs root";
    if (access("/dev/fuse", R_OK | W_OK) != 0) return "no usable /dev/fuse";
    if (access(builtPath(ZOVRA_FAULTFS_FUSE_BIN).c_str(), X_OK) != 0) return "faultfs's FUSE mode is not built (libfuse3-dev missing)";
    return "";
}

FaultFsMount::FaultFsMount(const std::string& backing, const std::string& mountPoint, const std::string& control,
                           const std::string& hits, const std::string& logFile)
    : mMountPoint(mountPoint), mLogFile(logFile) {
    ChildProcess::Launch launch;
    // allow_other admits users besides the one that mounted, and default_permissions has the
    // kernel check file modes for them.
    launch.argv = {builtPath(ZOVRA_FAULTFS_FUSE_BIN), backing, mountPoint, "-f", "-o",
                   "allow_other,default_permissions,max_threads=16,fsname=faultfs,subtype=zovra-faultfs"};
    launch.setEnv = {{"ZOVRA_FAULTFS_CONTROL", control}, {"ZOVRA_FAULTFS_HITS", hits}};
    launch.outputFile = logFile;
    launch.endWithParent = true;
    mDaemon = std::make_unique<ChildProcess>(launch);
    // An early exit ends the wait at once, and the second isFuse() then turns it into false.
    mMounted = agenttest::eventually(
        [&] { return isFuse(mMountPoint) || mDaemon->waitExit(0) != -1; }, 30000) &&
               isFuse(mMountPoint);
}

FaultFsMount::~FaultFsMount() { unmount(); }

std::string FaultFsMount::failure() const {
    std::ifstream in(mLogFile);
    std::stringstream text;
    text << in.rdbuf();
    return "faultfs did not mount " + mMountPoint + ": " + text.str();
}

void FaultFsMount::unmount() {
    if (mMounted) ::umount2(mMountPoint.c_str(), MNT_DETACH);
    // A second call, such as the destructor's after an explicit unmount(), skips umount2.
    mMounted = false;
    mDaemon.reset();
}
