/*
 * Records, when a TCP connection is accepted, who is at its other end and which host names and
 * port mean this agent on it, then judges Origin and Host values against that record. fromSocket
 * gathers the facts and the constructor stores the names in lower case. isOwnOrigin and
 * acceptsHost both end in isOwnHostPort, which lowers its input the same way, so letter case plays
 * no part.
 */
#include "HTTPServer/HTTPPeer.h"

#include "libagent/LoopbackPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace {

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

HTTPPeer::HTTPPeer(const PeerIdentity& identity, bool fromThisMachine, bool ownTunnel,
                   std::vector<std::string> ownHosts, uint16_t localPort)
    : mIdentity(identity), mFromThisMachine(fromThisMachine), mOwnTunnel(ownTunnel), mLocalPort(localPort) {
    for (std::string& host : ownHosts) mOwnHosts.push_back(lowered(host));
}

HTTPPeer HTTPPeer::fromSocket(int fd) {
    sockaddr_in ours{};
    socklen_t length = sizeof ours;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &length) != 0 || ours.sin_family != AF_INET)
        return HTTPPeer();
    const PeerIdentity identity = getTcpPeerIdentity(fd);
    std::vector<std::string> hosts = {"127.0.0.1", "localhost"};
    char address[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &ours.sin_addr, address, sizeof address)) hosts.push_back(address);
    // The zeroed buffer and the size less one keep the name terminated even when gethostname cuts
    // it.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) == 0 && name[0]) hosts.push_back(name);
    // Only a connection the agent made to itself can be its tunnel.
    const bool tunnel = identity.isLocalUser() && identity.uid() == geteuid() && isPeerHeldByThisProcess(fd);
    // An unknown peer counts as being on this machine, so acceptsHost checks its Host value
    // instead of skipping the check.
    return HTTPPeer(identity, !identity.isKnown() || identity.isLocalUser(), tunnel, hosts, ntohs(ours.sin_port));
}

bool HTTPPeer::isOwnHostPort(const std::string& hostPort) const {
    std::string host = lowered(hostPort);
    // Without a port the HTTP default applies: "LocalHost:8080" is compared as "localhost" and
    // 8080, plain "localhost" as port 80.
    unsigned port = 80;
    const size_t colon = host.rfind(':');
    if (colon != std::string::npos && host.find(']') == std::string::npos) {
        const std::string digits = host.substr(colon + 1);
        // At most five digits keep stoul from throwing; 99999 gets through but can't equal a
        // 16-bit port.
        if (digits.empty() || digits.size() > 5 ||
            !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }))
            return false;
        port = static_cast<unsigned>(std::stoul(digits));
        host.erase(colon);
    }
    return port == mLocalPort && std::find(mOwnHosts.begin(), mOwnHosts.end(), host) != mOwnHosts.end();
}

bool HTTPPeer::isOwnOrigin(const std::string& origin) const {
    static const std::string kScheme = "http://";
    if (origin.size() <= kScheme.size() || lowered(origin.substr(0, kScheme.size())) != kScheme) return false;
    return isOwnHostPort(origin.substr(kScheme.size()));
}

bool HTTPPeer::acceptsHost(const std::string& host) const {
    return mOwnTunnel || !mFromThisMachine || isOwnHostPort(host);
}
