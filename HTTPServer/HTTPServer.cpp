#include "HTTPServer/HTTPServer.h"

#include "HTTPServer/HTTPConnHandler.h"
#include "HTTPServer/HTTPServerImpl.h"
#include "common/Dlog.h"
#include "common/SocketHelpers.h"
#include "common/Uptime.h"
#include "libagent/AsyncStream.h"
#include "libagent/ServiceDispatcher.h"

#include <netinet/in.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <map>
#include <string>

namespace {
// Clients beyond the connection limit wait in the backlog rather than be
// refused; the kernel caps it at net.core.somaxconn.
const int kBacklog = SOMAXCONN;

bool sameEndpoint(const HTTPServer::ListenPort& a, const HTTPServer::ListenPort& b) {
    return a.kind == b.kind && a.address == b.address && a.port == b.port;
}
}  // namespace

// ---- TCPListener

HTTPServer::impl::TCPListener::TCPListener(impl* owner, ServiceDispatcher* dispatcher, const IPAddress& address,
                                           uint16_t port)
    : EventHandler(EVENT_SEMANTICS_DEFAULT, "HTTP TCP Listener"), mOwner(owner), mDispatcher(dispatcher) {
    zero_addr(&mLocal);
    IPAddress bindAddress = address;
    if (!bindAddress.isValid()) {
        DlogFunc(DLOG_ERROR, "HTTP TCP Listener: Can't bind socket on port %d\n", port);
        return;
    }
    int fd = rs_create_and_bind(SOCK_STREAM, 0, htons(port), reinterpret_cast<sockaddr*>(bindAddress.SockAddr()));
    if (fd < 0) {
        DlogFunc(DLOG_ERROR, "HTTP TCP Listener: Can't bind socket on port %d\n", port);
        return;
    }
    if (getSockName(fd, &mLocal) != 0 || SetSocketBlockingMode(fd, false) != 0) {
        DlogFunc(DLOG_ERROR, "HTTP TCP Listener: Can't bind socket on port %d\n", port);
        zero_addr(&mLocal);
        close(fd);
        return;
    }
    setSocket(fd);
    if (listen(fd, kBacklog) != 0) {
        DlogFunc(DLOG_ERROR, "HTTP TCP Listener: Can't listen to socket on port %d\n", port);
        return;
    }
    mDispatcher->registerSocketHandler(this);
}

HTTPServer::impl::TCPListener::~TCPListener() {
    if (mRegisterdAt) mDispatcher->unregisterSocketHandler(this);
    if (getSocket() >= 0) close(getSocket());
}

uint16_t HTTPServer::impl::TCPListener::getPort() const {
    return ntohs(rs_get_port(reinterpret_cast<const sockaddr*>(&mLocal)));
}

void HTTPServer::impl::TCPListener::setAccepting(bool on) {
    mAccepting = on;
    setSelectType(on ? 1 : 0);
}

void HTTPServer::impl::TCPListener::handleEvents() {
    if (!mOwner->makeRoom()) return;
    int fd = rs_accept(getSocket(), nullptr);
    if (fd < 0) return;
    if (SetSocketBlockingMode(fd, false) != 0) {
        close(fd);
        return;
    }
    // Answers go out as soon as they are written, not after the peer's
    // delayed acknowledgement of the previous segment.
    SetSocketNoDelayMode(fd, 1);
    mOwner->newTCPSocket(fd);
}

// ---- impl

HTTPServer::impl::Connection::~Connection() {
    delete handler;
    delete in;
    delete out;
    close(fd);
}

HTTPServer::impl::impl()
    : mDispatcher(ServiceDispatcher::instance()), mRecheck(this, &impl::updateListeners, mDispatcher) {}

HTTPServer::impl::~impl() {
    mDispatcher->cancelDeferred(this);
    mConnections.clear();
    mListeners.clear();
}

void HTTPServer::impl::setListenPorts(const ListenPort* ports, size_t count) {
    if (!ports) count = 0;
    for (auto it = mListeners.begin(); it != mListeners.end();) {
        bool wanted = false;
        for (size_t i = 0; i < count && !wanted; ++i) wanted = sameEndpoint(it->endpoint, ports[i]);
        it = wanted ? std::next(it) : mListeners.erase(it);
    }
    for (size_t i = 0; i < count; ++i) {
        bool present = false;
        for (const ListenerEntry& entry : mListeners) present = present || sameEndpoint(entry.endpoint, ports[i]);
        if (present) continue;
        std::unique_ptr<TCPListener> listener(new TCPListener(this, mDispatcher, ports[i].address, ports[i].port));
        if (listener->getPort() == 0) continue;
        mListeners.push_back(ListenerEntry{ports[i], std::move(listener)});
    }
    updateListeners();
}

void HTTPServer::impl::setResponseMap(AAPISResponseMap* map) {
    mMap = map;
    for (auto& connection : mConnections) connection->handler->setResponseMap(map);
}

// Who may go: a connection closing after its answer; one kept alive after
// an answer whose next request has not arrived; any other idle one (new,
// or stalled in its head) once it has been idle a while, so that a client
// that just connected gets to send its request; and a body stalled as long
// of a peer above its share, which would otherwise keep everyone else out
// until its deadline, again and again.
HTTPConnHandler* HTTPServer::impl::evictionCandidate() const {
    std::map<std::string, int> held;
    for (const auto& connection : mConnections)
        if (!connection->handler->isTerminated()) ++held[connection->handler->getPeer().identity().str()];
    HTTPConnHandler* oldest = nullptr;
    unsigned now = rs_uptime_ms();
    unsigned oldestAge = 0;
    for (const auto& connection : mConnections) {
        HTTPConnHandler* handler = connection->handler;
        if (handler->isTerminated()) continue;
        unsigned age = 0;
        if (!handler->isIdle()) {
            age = handler->stalledMs(now);
            if (age < kEvictionGraceMs || held[handler->getPeer().identity().str()] <= kMaxConnectionsPerPeer)
                continue;
        } else if (handler->getState() == HTTPConnHandler::WaitClose) {
            return handler;
        } else {
            age = now - handler->idleSinceMs();
            if (handler->awaitsNextRequest()) {
                int unread = 0;
                if (ioctl(connection->fd, FIONREAD, &unread) != 0 || unread > 0) continue;
            } else if (age < kEvictionGraceMs) {
                continue;
            }
        }
        if (!oldest || age > oldestAge) {
            oldest = handler;
            oldestAge = age;
        }
    }
    return oldest;
}

bool HTTPServer::impl::makeRoom() {
    if (mLiveCount < kMaxConnections) return true;
    HTTPConnHandler* victim = evictionCandidate();
    if (!victim) {
        updateListeners();
        return false;
    }
    if (gDLevel & DBG_HTTP)
        DlogFunc(DLOG_DEBUG, "HTTP connection handler %p evicted: idle for %u ms\n", static_cast<void*>(victim),
                 rs_uptime_ms() - victim->idleSinceMs());
    victim->evict();
    return mLiveCount < kMaxConnections;
}

void HTTPServer::impl::updateListeners() {
    // At the limit the listeners still accept while some connection is idle:
    // the idle one longest makes room for the newcomer.
    bool accept = mLiveCount < kMaxConnections || evictionCandidate() != nullptr;
    // Connections still in their grace time may become candidates later.
    if (!accept && !mRecheck.isArmed()) mRecheck.set(1);
    for (ListenerEntry& entry : mListeners) {
        if (entry.listener->isAccepting() == accept) continue;
        DlogFunc(DLOG_DEBUG, "HTTP Server %saccepting TCP connections\n", accept ? "" : "NOT ");
        entry.listener->setAccepting(accept);
    }
}

// One peer may not crowd out the others: at its share its newcomer takes the
// place of its own connection idle longest, without the grace time, since
// its own connections are what it gives up, or else of its own body stalled
// past the grace time. A peer whose connections are all busy still gets
// free slots below the server's limit.
void HTTPServer::impl::makeRoomForPeer(const HTTPPeer& peer) {
    const std::string key = peer.identity().str();
    const unsigned now = rs_uptime_ms();
    int held = 0;
    HTTPConnHandler* oldest = nullptr;
    unsigned oldestAge = 0;
    for (const auto& connection : mConnections) {
        HTTPConnHandler* handler = connection->handler;
        if (handler->isTerminated() || handler->getPeer().identity().str() != key) continue;
        ++held;
        unsigned age = 0;
        if (handler->isIdle()) {
            // Bytes not read yet are a request on its way.
            int unread = 0;
            if (ioctl(connection->fd, FIONREAD, &unread) != 0 || unread > 0) continue;
            age = now - handler->idleSinceMs();
        } else {
            age = handler->stalledMs(now);
            if (age < kEvictionGraceMs) continue;
        }
        if (!oldest || age > oldestAge) {
            oldest = handler;
            oldestAge = age;
        }
    }
    if (held < kMaxConnectionsPerPeer || !oldest) return;
    if (gDLevel & DBG_HTTP)
        DlogFunc(DLOG_DEBUG, "HTTP connection handler %p evicted: %s holds %d connections\n",
                 static_cast<void*>(oldest), key.c_str(), held);
    oldest->evict();
}

void HTTPServer::impl::newTCPSocket(int fd) {
    const HTTPPeer peer = HTTPPeer::fromSocket(fd);
    makeRoomForPeer(peer);
    std::unique_ptr<Connection> connection(new Connection{fd, new AsyncFDIStream(fd), new AsyncFDOStream(fd), nullptr});
    connection->handler = new HTTPConnHandler(mDispatcher, connection->in, connection->out, mMap);
    HTTPConnHandler* handler = connection->handler;
    if (gDLevel & DBG_HTTP)
        DlogFunc(DLOG_DEBUG, "created new HTTP connection handler %p on socket %d for %s\n",
                 static_cast<void*>(handler), fd, peer.identity().str().c_str());
    handler->setPeer(peer);
    handler->setCallback(this);
    handler->setRequestTimeout(mRequestTimeout);
    handler->bindSession(mBoundSession);
    handler->setSessionManager(mSessionManager);
    mConnections.push_back(std::move(connection));
    ++mLiveCount;
    handler->start();
    updateListeners();
}

void HTTPServer::impl::idle(HTTPConnHandler*) {
    if (mLiveCount >= kMaxConnections) updateListeners();
}

// The slot is free at once; the record goes in deferred work, since the
// handler is still on the stack.
void HTTPServer::impl::terminated(HTTPConnHandler*) {
    --mLiveCount;
    mDispatcher->execLater(this);
    updateListeners();
}

void HTTPServer::impl::operator()() {
    for (auto it = mConnections.begin(); it != mConnections.end();) {
        if (!(*it)->handler->isTerminated()) {
            ++it;
            continue;
        }
        if (gDLevel & DBG_HTTP)
            DlogFunc(DLOG_DEBUG, "HTTP connection handler %p terminated, closing socket %d\n",
                     static_cast<void*>((*it)->handler), (*it)->fd);
        it = mConnections.erase(it);
    }
}

// ---- the facade

HTTPServer::HTTPServer() : mImpl(new impl) {}

HTTPServer::~HTTPServer() { delete mImpl; }

void HTTPServer::setListenPorts(const ListenPort* ports, size_t count) { mImpl->setListenPorts(ports, count); }

void HTTPServer::setResponseMap(AAPISResponseMap* map) { mImpl->setResponseMap(map); }

void HTTPServer::setSessionManager(AAPISSessionManager* manager) { mImpl->mSessionManager = manager; }

void HTTPServer::bindSession(NASSession* session) { mImpl->mBoundSession = session; }

void HTTPServer::setRequestTimeout(int seconds) { mImpl->mRequestTimeout = seconds; }

int HTTPServer::getLocalPort() const {
    for (const impl::ListenerEntry& entry : mImpl->mListeners) {
        const IPAddress& a = entry.endpoint.address;
        if ((a.isLoopBack() || a.isWildCard()) && entry.endpoint.port != 0) return entry.endpoint.port;
    }
    for (const impl::ListenerEntry& entry : mImpl->mListeners) {
        const IPAddress& a = entry.endpoint.address;
        if (a.isLoopBack() || a.isWildCard()) return entry.listener->getPort();
    }
    return -1;
}

int HTTPServer::getWCPort() const {
    for (const impl::ListenerEntry& entry : mImpl->mListeners)
        if (entry.endpoint.address.isWildCard()) return entry.listener->getPort();
    return -1;
}

int HTTPServer::getConnectionCount() const { return mImpl->mLiveCount; }
