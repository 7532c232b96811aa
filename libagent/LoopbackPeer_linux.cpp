/*
 * Asks the kernel, over a netlink socket, for the record of the TCP socket at the other end of a
 * connection. Both public functions go through findPeer, which reads the two addresses of our
 * descriptor and looks up the mirrored pair. One then returns the user id from the record, the
 * other searches this process's open descriptors for the record's inode.
 */
#include "libagent/LoopbackPeer.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace {

// IPv4 only: a socket of another family fails here, and its peer is then reported as not found.
bool endpoint(int fd, bool peer, sockaddr_in& out) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                        : getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    if (rc != 0 || address.ss_family != AF_INET) return false;
    out = *reinterpret_cast<sockaddr_in*>(&address);
    return true;
}

struct DiagRequest {
    nlmsghdr header;
    inet_diag_req_v2 request;
};

// The kernel's record of the one TCP socket whose local end is `local` and
// whose remote end is `remote`, looked up by its exact address.
bool findSocket(const sockaddr_in& local, const sockaddr_in& remote, inet_diag_msg& found) {
    const int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0) return false;
    DiagRequest message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    // Every bit set accepts the socket in whatever TCP state it is.
    message.request.idiag_states = ~0u;
    // Ports and addresses are copied unconverted, since sockaddr_in and the request both hold them
    // in network byte order.
    message.request.id.idiag_sport = local.sin_port;
    message.request.id.idiag_dport = remote.sin_port;
    message.request.id.idiag_src[0] = local.sin_addr.s_addr;
    message.request.id.idiag_dst[0] = remote.sin_addr.s_addr;
    // No cookie is known beforehand; this value tells the kernel to match by address alone.
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    bool ok = false;
    if (sendto(nl, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(sizeof message)) {
        alignas(nlmsghdr) char answer[1024];
        ssize_t n;
        do {
            n = recv(nl, answer, sizeof answer, 0);
        } while (n < 0 && errno == EINTR);
        // A failed look-up is answered with an NLMSG_ERROR message, which the type test turns
        // away. The length tests make sure a whole record has arrived before it is copied.
        const auto* reply = reinterpret_cast<const nlmsghdr*>(answer);
        if (n > 0 && NLMSG_OK(reply, static_cast<unsigned>(n)) && reply->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            reply->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            memcpy(&found, NLMSG_DATA(reply), sizeof found);
            ok = true;
        }
    }
    close(nl);
    return ok;
}

// The peer's socket record: the one whose local end is our remote end. A
// socket no process holds any more (closed, or waiting out its time) has
// no inode, and the kernel reports such sockets as root's: not found.
bool findPeer(int fd, inet_diag_msg& peer) {
    sockaddr_in ours{}, theirs{};
    // The ends are swapped on purpose: if we are port 80 and the peer is port 5000, the peer's own
    // socket has 5000 as local and 80 as remote port.
    return endpoint(fd, false, ours) && endpoint(fd, true, theirs) && findSocket(theirs, ours, peer) &&
           peer.idiag_inode != 0;
}

}  // namespace

int getLoopbackPeerUid(int fd, uid_t& uid) {
    inet_diag_msg peer{};
    if (!findPeer(fd, peer)) return -1;
    uid = static_cast<uid_t>(peer.idiag_uid);
    return 0;
}

bool isPeerHeldByThisProcess(int fd) {
    inet_diag_msg peer{};
    if (!findPeer(fd, peer)) return false;
    DIR* fds = opendir("/proc/self/fd");
    if (!fds) return false;
    bool held = false;
    while (const dirent* entry = readdir(fds)) {
        struct stat info {};
        // Flags 0 follow the /proc link, so info describes the open socket itself, whose inode
        // number can be compared with the kernel's record.
        if (entry->d_name[0] == '.' || fstatat(dirfd(fds), entry->d_name, &info, 0) != 0) continue;
        if (S_ISSOCK(info.st_mode) && info.st_ino == peer.idiag_inode) {
            held = true;
            break;
        }
    }
    closedir(fds);
    return held;
}
