/*
 * Listens on a TCP port and turns each admitted connection into a command session. The constructor
 * binds, listens and registers with the dispatcher; handleEvents then accepts, lets admitPeer
 * check the user at the other end, and passes the descriptor on to CLIClientHandler. SetCLIDef has
 * to supply the command tree before a connection comes in, or that connection is closed.
 */
#include "libagent/CLISocketHandler.h"

#include "common/Dlog.h"
#include "common/IPAddress.h"
#include "common/SocketHelpers.h"
#include "common/Users.h"
#include "libagent/CLIClientHandler.h"
#include "libagent/LoopbackPeer.h"
#include "libagent/ServiceDispatcher.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

const char* const CLISocketHandler::kRefusal =
    "Access denied: the command line is for root and members of the agent's group\r\n";

CLISocketHandler::CLISocketHandler(const char* address, int port, const std::string& name,
                                   const std::string& group)
    : EventHandler(EVENT_SEMANTICS_DEFAULT, "CLISocketHandler"), mName(name), mGroup(group) {
    DlogFunc(DLOG_INFO, "Initializing CLI socket handler\n");
    IPAddress ip(address, AF_INET);
    int fd = -1;
    if (ip.isValid())
        fd = rs_create_and_bind(SOCK_STREAM, 0, htons(static_cast<uint16_t>(port)),
                                reinterpret_cast<sockaddr*>(ip.SockAddr()));
    DlogFunc(DLOG_DEBUG, "CLI Listener socket is %d\n", fd);
    if (fd < 0) {
        DlogFunc(DLOG_ERROR, "CLI Listener - failed to bind socket on port %d\n", port);
        return;
    }
    if (listen(fd, 3) != 0) {
        DlogFunc(DLOG_ERROR, "CLI Listener - failed to listen on port %d\n", port);
        close(fd);
        return;
    }
    // Set only once listen has succeeded, so after a failure it is still -1, which the destructor
    // and getPort take as no listener.
    mListenFd = fd;
    setSocket(fd);
    setSelectType(1);
    ServiceDispatcher::instance()->registerSocketHandler(this);
}

CLISocketHandler::~CLISocketHandler() {
    // Unregistering comes before the close, so the dispatcher is not left watching a closed
    // descriptor.
    if (ServiceDispatcher* at = mRegisterdAt) at->unregisterSocketHandler(this);
    if (mListenFd >= 0) close(mListenFd);
}

int CLISocketHandler::getPort() const {
    sockaddr_storage address{};
    if (mListenFd < 0 || getSockName(mListenFd, &address) != 0) return -1;
    return ntohs(rs_get_port(reinterpret_cast<const sockaddr*>(&address)));
}

void CLISocketHandler::handleEvents() {
    sockaddr_storage peer{};
    int fd = rs_accept(mListenFd, &peer);
    if (fd < 0) {
        DlogFunc(DLOG_ERROR, "Failed to accept CLI connection\n");
        return;
    }
    // Until create takes it, fd belongs to this function and each early return closes it.
    // MSG_DONTWAIT keeps a refused peer from holding up the main loop.
    if (!admitPeer(fd)) {
        (void)send(fd, kRefusal, strlen(kRefusal), MSG_NOSIGNAL | MSG_DONTWAIT);
        close(fd);
        return;
    }
    if (!mCLIDef || SetSocketBlockingMode(fd, false) != 0) {
        DlogFunc(DLOG_ERROR, "Failed to accept CLI connection\n");
        close(fd);
        return;
    }
    CLIClientHandler::create(mCLIDef, fd, IPAddress(reinterpret_cast<const sockaddr*>(&peer)).str());
}

bool CLISocketHandler::admitPeer(int fd) {
    uid_t uid = 0;
    if (getLoopbackPeerUid(fd, uid) != 0) {
        DlogFunc(DLOG_ERROR, "CLI: refused a connection whose user is unknown\n");
        return false;
    }
    // Root passes before any lookup, so it gets in even with no group set or the account database
    // failing.
    if (uid == 0) return true;
    unsigned gid = 0;
    posix_credentials_cxx creds;
    std::string user;
    // A lookup that fails counts as a refusal.
    if (!mGroup.empty() && ZVGroupNameToGID(mGroup.c_str(), &gid) == 0 &&
        ZVGetCredsByUID(uid, creds, user) == 0 && ZVCredsInGroup(creds, gid))
        return true;
    DlogFunc(DLOG_ERROR, "CLI: refused user id %d: not root and not in group %s\n",
             static_cast<int>(uid), mGroup.c_str());
    return false;
}
