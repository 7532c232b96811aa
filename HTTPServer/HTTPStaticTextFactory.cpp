#include "HTTPServer/HTTPStaticTextFactory.h"

#include "common/uskb.h"
#include "libaapi/AAPIResponse.h"
#include "libaapi/AAPIResponseChannel.h"
#include "libaapi/AAPISResponder.h"

#include <cstring>

namespace {
class HTTPStaticTextResponder : public AAPISResponder {
public:
    explicit HTTPStaticTextResponder(const std::string& text) : mText(text) {}

protected:
    void doStart() override {}
    void doRcvBody(uskb* piece) override { delete piece; }
    void doAbort() override {}
    void doEnd() override {
        AAPIResponse response;
        response.mStatus = 200;
        response.mContentType = AAPI_CT_HTML;
        response.mLines.push_back("Cache-Control: no-cache");
        mChannel->startResponse(mCurRequest, &response);
        uskb* body = uskb::alloc_uskb(static_cast<int>(mText.size()), 0);
        if (!body) {
            mChannel->abortResponse(mCurRequest);
            return;
        }
        memcpy(body->data(), mText.data(), mText.size());
        body->put(static_cast<int>(mText.size()));
        mChannel->sendResponseBody(mCurRequest, body, nullptr);
        mChannel->endResponse(mCurRequest);
    }

private:
    std::string mText;
};
}  // namespace

AAPISResponder* HTTPStaticTextFactory::create(AAPIRequest*, const std::string&) {
    return new HTTPStaticTextResponder(mText);
}
