#pragma once
// A synchronous API command: fills the answer from the request and its whole
// body. The response comes preset (status 500, content type 0, no lines).
// May throw: a std::exception becomes an ErrorReport answer. Main thread.
#include <string>

class AAPIRequest;
class AAPIResponse;

class AAPISCommand {
public:
    virtual ~AAPISCommand() = default;
    virtual void operator()(const AAPIRequest& request, const std::string& body, AAPIResponse& response,
                            std::string& responseBody) = 0;
};
