#pragma once
// One AAPI connection, server and client at once on one stream: reads frames
// from a PDU receiver, serves the peer's requests through a response map,
// carries this side's requests and writes all frames to a PDU transmitter,
// with flow limits and time-outs. Receiver, transmitter, map, session
// manager, bound session and callback are not owned and must outlive the
// handler. Everything runs on the main thread: socket events, the one-second
// tick and deferred visits. Destroying the handler aborts every pending
// request in both directions; an owner does it after terminated(), never
// inside that call.
#include "common/AAPITypes.h"
#include "libaapi/AAPIConnStats.h"

#include <string>

class AAPIBufferedResponseChannel;
class AAPIConnectionCallback;
class AAPIRequest;
class AAPIResponseChannel;
class AAPISResponseMap;
class AAPISSessionManager;
class AsyncMsgCallback;
class AsyncPDURcvr;
class AsyncPDUXmitter;
class NASSession;
class PeerIdentity;
class uskb;

class AAPIConnHandler {
public:
    // map null: this connection serves no requests. name may be null.
    AAPIConnHandler(AsyncPDURcvr* rcvr, AsyncPDUXmitter* xmitter, AAPISResponseMap* map, const char* name);
    ~AAPIConnHandler();
    AAPIConnHandler(const AAPIConnHandler&) = delete;
    AAPIConnHandler& operator=(const AAPIConnHandler&) = delete;

    void setCallback(AAPIConnectionCallback* callback);
    void setSessionManager(AAPISSessionManager* manager);
    AAPISSessionManager* getSessionManager();
    void bindSession(NASSession* session);
    // Who is at the other end, as the transport's kernel tells; every
    // request carries it.
    void setPeer(const PeerIdentity& peer);
    // Seconds of silence between requests; 0: no limit.
    void setIdleTimeout(int seconds);
    void changeResponseMap(AAPISResponseMap* map);

    // False when the connection ended during the call.
    bool start();
    // Ends the connection at the next main-loop turn, not inside the call.
    void stop();
    bool isTerminated();

    // Null when refused: 50 requests pending, or a URI over 500 bytes.
    AAPIRequest* startRequest(eAAPIMethod method, const std::string& uri, AAPIResponseChannel* channel);
    AAPIRequest* startRequest(eAAPIMethod method, const std::string& uri, const std::string& body,
                              AAPIBufferedResponseChannel* channel);
    int addRequestBody(const AAPIRequest* request, uskb* piece, AsyncMsgCallback* sender);
    void endRequest(const AAPIRequest* request);
    // Drops the request without telling its channel; it must not be used again.
    void cancelRequest(const AAPIRequest* request);

    void getStats(AAPIConnStats& stats);

    class impl;

private:
    impl* mImpl;
};
