#pragma once
// DELETE of a configuration-database path through the request's session:
// answers the element as it was, 404 for a missing key, 500 otherwise;
// failures are audited and rolled back. Stateless; main thread.
#include "libaapi/AAPISCommand.h"

class DbDelCommand : public AAPISCommand {
public:
    void operator()(const AAPIRequest& request, const std::string& body, AAPIResponse& response,
                    std::string& responseBody) override;
};
