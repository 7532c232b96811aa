#pragma once
// Who an HTTP connection comes from and under which names this agent is
// addressed on it: the kernel's word on the peer (a local user, another
// machine, or unknown), whether it is the agent's own remote-access tunnel,
// and the connection's local address and port. A page of another site, or
// one that reached us through a name that rebinds to us, names itself in
// Origin or Host; only the names of this connection are ours. A plain value
// made when the connection is accepted; any thread.
#include "common/PeerIdentity.h"

#include <cstdint>
#include <string>
#include <vector>

class HTTPPeer {
public:
    // Nobody known and no name of ours: every Origin is foreign.
    HTTPPeer() = default;
    HTTPPeer(const PeerIdentity& identity, bool fromThisMachine, bool ownTunnel, std::vector<std::string> ownHosts,
             uint16_t localPort);
    // For an accepted TCP socket.
    static HTTPPeer fromSocket(int fd);

    const PeerIdentity& identity() const { return mIdentity; }
    // The portal's requests through the agent's own tunnel carry the
    // portal's names, not ours.
    bool isOwnTunnel() const { return mOwnTunnel; }
    // An Origin header value ("http://host:port") that names this agent
    // on this connection.
    bool isOwnOrigin(const std::string& origin) const;
    // A Host header value ("host:port") that does; only judged for peers
    // on this machine (a name that rebinds to loopback), and never for the
    // tunnel.
    bool acceptsHost(const std::string& host) const;

private:
    bool isOwnHostPort(const std::string& hostPort) const;

    PeerIdentity mIdentity;
    bool mFromThisMachine = false;
    bool mOwnTunnel = false;
    std::vector<std::string> mOwnHosts;  // lower case
    uint16_t mLocalPort = 0;
};
