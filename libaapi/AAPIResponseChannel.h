#pragma once
// How a responder answers one request: the header, body pieces, then the end
// or an abort. The request pointer identifies the exchange. Main thread only;
// a channel may be called from inside the call that delivered the request.
#include "libaapi/AsyncMsgCallback.h"

#include <string>

class AAPIRequest;
class AAPIResponse;
class uskb;

class AAPIResponseChannel {
public:
    virtual ~AAPIResponseChannel() = default;
    virtual void startResponse(const AAPIRequest* request, const AAPIResponse* response) = 0;
    // kAsyncOK: taken. kAsyncWouldBlock: not taken, sender->sendNow() follows.
    // kAsyncIOError: the request is being dropped (a taken piece is freed).
    virtual int sendResponseBody(const AAPIRequest* request, uskb* piece, AsyncMsgCallback* sender) = 0;
    virtual void endResponse(const AAPIRequest* request) = 0;
    virtual void abortResponse(const AAPIRequest* request) = 0;
    virtual std::string getResponseLocationPrefix() { return std::string(); }
};
