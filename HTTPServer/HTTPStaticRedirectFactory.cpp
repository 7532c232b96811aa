#include "HTTPServer/HTTPStaticRedirectFactory.h"

#include "common/uskb.h"
#include "libaapi/AAPIResponse.h"
#include "libaapi/AAPIResponseChannel.h"
#include "libaapi/AAPISResponder.h"

namespace {
class HTTPStaticRedirResponder : public AAPISResponder {
public:
    explicit HTTPStaticRedirResponder(const std::string& location) : mLocation(location) {}

protected:
    void doStart() override {}
    void doRcvBody(uskb* piece) override { delete piece; }
    void doAbort() override {}
    void doEnd() override {
        AAPIResponse response;
        response.mStatus = 307;
        response.mContentType = AAPI_CT_HTML;
        response.mLines.push_back("Location: " + mLocation);
        mChannel->startResponse(mCurRequest, &response);
        mChannel->endResponse(mCurRequest);
    }

private:
    std::string mLocation;
};
}  // namespace

AAPISResponder* HTTPStaticRedirectFactory::create(AAPIRequest*, const std::string&) {
    return new HTTPStaticRedirResponder(mLocation);
}
