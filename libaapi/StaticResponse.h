#pragma once
// A fixed answer: status and an ErrorReport body built once. Used by the
// catch-all routes of the default map. Immutable after construction.
#include "common/AAPITypes.h"
#include "libaapi/AAPISCommand.h"

#include <string>
#include <vector>

class StaticResponse : public AAPISCommand {
public:
    StaticResponse(eAAPIRc status, int rc, const std::string& message);
    void operator()(const AAPIRequest& request, const std::string& body, AAPIResponse& response,
                    std::string& responseBody) override;

private:
    eAAPIRc mStatus;
    int mContentType = AAPI_CT_XML;
    std::vector<std::string> mLines;
    std::string mBody;
};
