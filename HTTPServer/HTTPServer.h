#pragma once
// The daemon's embedded HTTP server: TCP listeners on the configured
// endpoints, one HTTPConnHandler per accepted socket, at most 50 live
// connections, and reclaiming of ended connections from deferred work. At
// the limit a newcomer takes the place of the connection idle longest
// (waiting for a request, stalled in its head, or closing); with none idle,
// further clients wait in the system's listen backlog until an answer is
// sent or a slow request reaches its deadline. A peer (a local user,
// or another machine) that holds its share of connections makes room from
// its own idle ones, so one peer's idle connections never keep another's
// request waiting. Requests are routed through the
// response map the server holds at their connection's next dispatch.
// Main thread only; the map and the session manager are not owned.
#include "common/IPAddress.h"

#include <cstddef>
#include <cstdint>

class AAPISResponseMap;
class AAPISSessionManager;
class NASSession;

class HTTPServer {
public:
    struct ListenPort {
        int32_t kind;
        IPAddress address;
        uint16_t port;  // host order; 0 lets the system choose
    };

    static constexpr int kMaxConnections = 50;
    static constexpr int kMaxConnectionsPerPeer = 16;

    HTTPServer();
    ~HTTPServer();
    HTTPServer(const HTTPServer&) = delete;
    HTTPServer& operator=(const HTTPServer&) = delete;

    // Keeps listeners whose endpoint is unchanged; null or 0 closes all.
    void setListenPorts(const ListenPort* ports, size_t count);
    void setResponseMap(AAPISResponseMap* map);
    // For connections accepted from now on.
    void setSessionManager(AAPISSessionManager* manager);
    // Connections accepted from now on run in this session. The session
    // type belongs to the configuration database, so the caller keeps it
    // and must outlive the server.
    void bindSession(NASSession* session);
    // Seconds a request may take to arrive (HTTPConnHandler's request
    // time-out), for connections accepted from now on;
    // HTTPConnHandler::kRequestTimeout until set.
    void setRequestTimeout(int seconds);
    int getLocalPort() const;
    int getWCPort() const;
    int getConnectionCount() const;

    class impl;

private:
    impl* mImpl;
};
