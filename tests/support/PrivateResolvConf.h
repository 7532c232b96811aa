#pragma once
// A child's platform look-ups (getaddrinfo, res_*) read /etc/resolv.conf,
// also for every name nss_wrapper's hosts file lacks. Run through this
// launcher, the child sees the test's file there instead (a mount namespace
// of its own, as root), so its look-ups stay on the test's loopback name
// server, under the sanitizers too.
#include <string>
#include <vector>

namespace resolvconf {

// The command that runs the program appended to it with conf as its
// /etc/resolv.conf.
inline std::vector<std::string> launcher(const std::string& conf) {
    // A slave: the child's own mount goes nowhere, and what the test mounts
    // or unmounts later still reaches the child.
    return {"unshare", "--mount", "--propagation", "slave",
            "sh", "-c", "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"", conf};
}

}  // namespace resolvconf
