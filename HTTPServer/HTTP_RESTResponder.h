#pragma once
// Wraps the AAPI responder that the REST bridge found: passes the request
// events on and relays its answer to the HTTP connection with its status,
// adding "Cache-Control: no-cache" when the answer sets no cache policy. Owns the inner responder. Main thread.
#include "libaapi/AAPIResponseChannel.h"
#include "libaapi/AAPISResponder.h"

class HTTP_RESTResponder : public AAPISResponder, public AAPIResponseChannel {
public:
    explicit HTTP_RESTResponder(AAPISResponder* inner) : mInner(inner) {}
    ~HTTP_RESTResponder() override;

    int doGetTimeout() override;

    void startResponse(const AAPIRequest* request, const AAPIResponse* response) override;
    int sendResponseBody(const AAPIRequest* request, uskb* piece, AsyncMsgCallback* sender) override;
    void endResponse(const AAPIRequest* request) override;
    void abortResponse(const AAPIRequest* request) override;

protected:
    void doStart() override;
    void doRcvBody(uskb* piece) override;
    void doEnd() override;
    void doAbort() override;

private:
    AAPISResponder* mInner;
};
