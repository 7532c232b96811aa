#pragma once
// PUT on a configuration-database path: stores the body's data set through
// the request's session and commits; answers the stored element, or 500
// with the error report after auditing and rolling back. Stateless; main
// thread.
#include "libaapi/AAPISCommand.h"

class DbSetCommand : public AAPISCommand {
public:
    void operator()(const AAPIRequest& request, const std::string& body, AAPIResponse& response,
                    std::string& responseBody) override;
};
