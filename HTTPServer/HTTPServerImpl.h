#pragma once
// The implementation behind HTTPServer: the listener and connection lists,
// the accepting state and the deferred clean-up of ended connections. Main
// thread only.
#include "HTTPServer/HTTPConnHandler.h"
#include "HTTPServer/HTTPConnectionCallback.h"
#include "HTTPServer/HTTPServer.h"
#include "libagent/EventHandler.h"
#include "libagent/GenericCommand.h"
#include "libagent/Timer.h"

#include <sys/socket.h>

#include <list>
#include <memory>

class AsyncFDIStream;
class AsyncFDOStream;
class ServiceDispatcher;

class HTTPServer::impl : public HTTPConnectionCallback, public GenericCommand {
public:
    class TCPListener : public EventHandler {
    public:
        TCPListener(impl* owner, ServiceDispatcher* dispatcher, const IPAddress& address, uint16_t port);
        ~TCPListener() override;
        void handleEvents() override;
        void setAccepting(bool on);
        bool isAccepting() const { return mAccepting; }
        uint16_t getPort() const;

    private:
        impl* mOwner;
        ServiceDispatcher* mDispatcher;
        bool mAccepting = false;
        sockaddr_storage mLocal{};
    };

    impl();
    ~impl() override;

    void setListenPorts(const ListenPort* ports, size_t count);
    void setResponseMap(AAPISResponseMap* map);
    void newTCPSocket(int fd);
    void updateListeners();
    // At the limit, evicts the idle connection that waited longest; true
    // when a new connection may then be accepted.
    bool makeRoom();
    HTTPConnHandler* evictionCandidate() const;
    // At the peer's share, evicts its own connection idle longest.
    void makeRoomForPeer(const HTTPPeer& peer);
    void idle(HTTPConnHandler* connection) override;
    void terminated(HTTPConnHandler* connection) override;
    void operator()() override;

    struct ListenerEntry {
        ListenPort endpoint;
        std::unique_ptr<TCPListener> listener;
    };
    struct Connection {
        ~Connection();
        int fd;
        AsyncFDIStream* in;
        AsyncFDOStream* out;
        HTTPConnHandler* handler;
    };

    // A new or stalled connection is spared this long before eviction.
    static constexpr unsigned kEvictionGraceMs = 1000;

    ServiceDispatcher* mDispatcher;
    // Looks again for room while newcomers wait and no one may be evicted.
    Timer<impl> mRecheck;
    AAPISResponseMap* mMap = nullptr;
    AAPISSessionManager* mSessionManager = nullptr;
    NASSession* mBoundSession = nullptr;
    std::list<ListenerEntry> mListeners;
    std::list<std::unique_ptr<Connection>> mConnections;
    // Connections not yet terminated.
    int mLiveCount = 0;
    int mRequestTimeout = HTTPConnHandler::kRequestTimeout;
};
