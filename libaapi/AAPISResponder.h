#pragma once
// Base of the objects that answer one request each. Transports call the
// non-virtual entry points; each runs its hook inside a guard so that a
// responder's exception never escapes to the transport: it becomes an
// aborted answer. The request and channel are not owned. Main thread only.
#include <exception>

class AAPIRequest;
class AAPIResponseChannel;
class uskb;

class AAPISResponder {
public:
    AAPISResponder() = default;
    virtual ~AAPISResponder() = default;
    AAPISResponder(const AAPISResponder&) = delete;
    AAPISResponder& operator=(const AAPISResponder&) = delete;

    void startRequset(AAPIRequest* request, AAPIResponseChannel* channel);
    // The responder owns the piece.
    void rcvRequestBody(uskb* piece);
    void endRequest();
    void abortRequest();
    void reset();

    // Seconds the responder may take to answer once the request is complete.
    virtual int doGetTimeout() { return 60; }

protected:
    virtual void doStart() = 0;
    virtual void doRcvBody(uskb* piece) = 0;
    virtual void doEnd() = 0;
    virtual void doAbort() = 0;

    void handleStdException(const char* where, const std::exception& e, bool abort);
    void handleUnkException(const char* where, bool abort);

    AAPIRequest* mCurRequest = nullptr;
    AAPIResponseChannel* mChannel = nullptr;

private:
    template <class F>
    void guarded(const char* where, bool abort, F&& hook);
};
