/*
 * Identifies a connection's peer in falling order of certainty: the owning user the kernel names,
 * then the remote address, else unknown. A failed address query or a non-IPv4 connection ends as
 * unknown.
 */
#include "libagent/LoopbackPeer.h"

#include "common/IPAddress.h"

#include <netinet/in.h>
#include <sys/socket.h>

PeerIdentity getTcpPeerIdentity(int fd) {
    uid_t uid = 0;
    if (getLoopbackPeerUid(fd, uid) == 0) return PeerIdentity::localUser(uid);
    sockaddr_storage ours{}, theirs{};
    socklen_t oursLength = sizeof ours, theirsLength = sizeof theirs;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &oursLength) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &theirsLength) != 0 || ours.ss_family != AF_INET ||
        theirs.ss_family != AF_INET)
        return PeerIdentity();
    const in_addr_t local = reinterpret_cast<const sockaddr_in&>(ours).sin_addr.s_addr;
    const in_addr_t remote = reinterpret_cast<const sockaddr_in&>(theirs).sin_addr.s_addr;
    // From this machine, yet its owner is not told.
    if ((ntohl(remote) >> 24) == IN_LOOPBACKNET || remote == local) return PeerIdentity();
    return PeerIdentity::remote(IPAddress(theirs).str());
}
