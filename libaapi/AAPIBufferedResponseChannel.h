#pragma once
// Receives the whole answer to a request this side sent, at once, or an
// abort. Exactly one of the two arrives for a request that was accepted.
// Main thread; it may start or cancel other requests from inside the call.
#include <string>

class AAPIRequest;
class AAPIResponse;

class AAPIBufferedResponseChannel {
public:
    virtual ~AAPIBufferedResponseChannel() = default;
    virtual void rcvResponse(const AAPIRequest* request, const AAPIResponse& response, const std::string& body) = 0;
    virtual void abortResponse(const AAPIRequest*) {}
    // Compared as an unsigned byte count.
    virtual int maxBodySize() { return 2097152; }
};
