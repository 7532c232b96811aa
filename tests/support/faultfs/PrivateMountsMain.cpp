// main of the test binaries that mount: the namespace comes first, while
// the process has one thread, so every later thread and child shares it.
#include "tests/support/faultfs/PrivateMounts.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

namespace {
std::string gRefusal = "not started";
}

const std::string& privatemounts::refusal() { return gRefusal; }

int main(int argc, char** argv) {
    if (::unshare(CLONE_NEWNS) != 0)
        gRefusal = std::string("no private mount namespace: ") + std::strerror(errno);
    else if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        gRefusal = std::string("mounts cannot be made private: ") + std::strerror(errno);
    // Shared again within this namespace alone: children started in a
    // namespace of their own as its slaves still see what a test mounts
    // and unmounts after they started.
    else if (::mount("none", "/", nullptr, MS_REC | MS_SHARED, nullptr) != 0)
        gRefusal = std::string("mounts cannot be shared with children: ") + std::strerror(errno);
    else
        gRefusal.clear();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
