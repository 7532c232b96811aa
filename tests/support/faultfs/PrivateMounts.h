#pragma once
// The test binary's own mount namespace, entered before any thread starts:
// what its tests mount (faultfs, tmpfs, loop images) is seen only by it
// and its children, and goes when it ends, even when it crashes.
#include <cstdlib>
#include <string>

namespace privatemounts {

// Empty once the process is in a namespace of its own, cut off from the
// machine's mounts and shared with its children's namespaces; else why not
// (the mount cases then skip with it).
const std::string& refusal();

// Whether a child started through "unshare -m" may mount in its own
// namespace (the cases that start their programs so skip otherwise).
inline bool childCanMount() {
    return std::system("unshare -m --propagation private mount -t tmpfs none /mnt >/dev/null 2>&1") == 0;
}

}  // namespace privatemounts
