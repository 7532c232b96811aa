#include "libagent/LoopbackPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// An IPv4 end point as /proc/net/tcp prints it: the address word as stored
// in memory, then the port, both in hexadecimal.
std::string procEndpoint(const sockaddr_in& address) {
    char text[32];
    snprintf(text, sizeof text, "%08X:%04X", static_cast<unsigned>(address.sin_addr.s_addr),
             static_cast<unsigned>(ntohs(address.sin_port)));
    return text;
}

bool endpoint(int fd, bool peer, sockaddr_in& out) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                        : getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    if (rc != 0 || address.ss_family != AF_INET) return false;
    out = *reinterpret_cast<sockaddr_in*>(&address);
    return true;
}

}  // namespace

int getLoopbackPeerUid(int fd, uid_t& uid) {
    sockaddr_in ours{}, theirs{};
    if (!endpoint(fd, false, ours) || !endpoint(fd, true, theirs)) return -1;
    // The peer's socket is the row whose local end is our remote end and
    // whose remote end is ours.
    const std::string wantLocal = procEndpoint(theirs);
    const std::string wantRemote = procEndpoint(ours);
    std::ifstream table("/proc/net/tcp");
    std::string row;
    std::getline(table, row);
    while (std::getline(table, row)) {
        std::istringstream fields(row);
        std::string slot, local, remote, state, queues, timer, retransmits;
        unsigned long owner = 0;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> owner))
            continue;
        if (local == wantLocal && remote == wantRemote) {
            uid = static_cast<uid_t>(owner);
            return 0;
        }
    }
    return -1;
}
