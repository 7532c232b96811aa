#pragma once
// An asynchronous API command and the channel it answers through. The
// command may set its time-out (seconds) in handleRequest and answers now or
// later, always on the main thread; after abortRequest() it must not answer.
#include <string>

class AAPIRequest;
class AAPIResponse;

class AAPISAsyncResponseIface {
public:
    virtual void sendResponse(const AAPIResponse& response, const std::string& body) = 0;
    virtual void abortResponse() = 0;

protected:
    ~AAPISAsyncResponseIface() = default;
};

class AAPISAsyncCommand {
public:
    virtual ~AAPISAsyncCommand() = default;
    virtual void handleRequest(const AAPIRequest& request, const std::string& body, unsigned int& timeout,
                               AAPISAsyncResponseIface* channel) = 0;
    virtual void abortRequest() = 0;
};
