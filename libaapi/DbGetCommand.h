#pragma once
// GET on a configuration-database path: the element's XML read through the
// request's session, or 404 with the error report. Stateless; main thread.
#include "libaapi/AAPISCommand.h"

class DbGetCommand : public AAPISCommand {
public:
    void operator()(const AAPIRequest& request, const std::string& body, AAPIResponse& response,
                    std::string& responseBody) override;
};
