#include "HTTPServer/HTTP_RESTFactory.h"

#include "HTTPServer/HTTP_RESTResponder.h"
#include "libaapi/AAPIRequest.h"
#include "libaapi/AAPISResponseMap.h"

HTTP_RESTFactory::HTTP_RESTFactory(AAPISResponseMap* inner, std::string prefix)
    : mInner(inner), mPrefix(std::move(prefix)) {}

AAPISResponder* HTTP_RESTFactory::create(AAPIRequest* request, const std::string& routePath) {
    const std::string& strip =
        !mPrefix.empty() && routePath.find(mPrefix) != std::string::npos ? mPrefix : routePath;
    // Keep the stripped text's last "/" as the new path's first character.
    size_t from = strip.empty() ? 0 : strip.size() - 1;
    request->setURI(from < request->mURI.size() ? request->mURI.substr(from) : std::string());
    AAPISResponder* inner = mInner->getResponder(request);
    return inner ? new HTTP_RESTResponder(inner) : nullptr;
}
