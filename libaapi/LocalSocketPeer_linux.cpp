#include "libaapi/LocalSocketPeer.h"

#include <sys/socket.h>

#include <cerrno>

int getLocalPeerIds(int fd, uid_t& uid, gid_t& gid) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
    // A socket without a connected process reports the ids as -1.
    if (len != sizeof cred || cred.uid == static_cast<uid_t>(-1) || cred.gid == static_cast<gid_t>(-1)) {
        errno = ENOTCONN;
        return -1;
    }
    uid = cred.uid;
    gid = cred.gid;
    return 0;
}

int getLocalPeerGroups(int fd, std::vector<gid_t>& groups) {
    groups.assign(64, 0);
    for (;;) {
        socklen_t len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
            groups.resize(len / sizeof(gid_t));
            return 0;
        }
        // Too small a buffer: the kernel says how large it must be.
        if (errno != ERANGE || len <= groups.size() * sizeof(gid_t)) return -1;
        groups.assign(len / sizeof(gid_t), 0);
    }
}
