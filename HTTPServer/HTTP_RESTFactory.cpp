/*
 * Shortens the request's path, lets the inner map pick a responder for it and wraps that one. The
 * request keeps the shortened URI. When the inner map has no responder, create() returns null as
 * well.
 */
#include "HTTPServer/HTTP_RESTFactory.h"

#include "HTTPServer/HTTP_RESTResponder.h"
#include "libaapi/AAPIRequest.h"
#include "libaapi/AAPISResponseMap.h"

HTTP_RESTFactory::HTTP_RESTFactory(AAPISResponseMap* inner, std::string prefix)
    : mInner(inner), mPrefix(std::move(prefix)) {}

// With an empty prefix and route "/api/", "/api/cmd" is cut at index 4 and becomes "/cmd".
std::string HTTP_RESTFactory::innerURI(const std::string& uri, const std::string& routePath) const {
    const std::string& strip =
        !mPrefix.empty() && routePath.find(mPrefix) != std::string::npos ? mPrefix : routePath;
    // Keep the stripped text's last "/" as the new path's first character.
    size_t from = strip.empty() ? 0 : strip.size() - 1;
    return from < uri.size() ? uri.substr(from) : std::string();
}

AAPISResponder* HTTP_RESTFactory::create(AAPIRequest* request, const std::string& routePath) {
    request->setURI(innerURI(request->mURI, routePath));
    AAPISResponder* inner = mInner->getResponder(request);
    return inner ? new HTTP_RESTResponder(inner) : nullptr;
}

bool HTTP_RESTFactory::startsWork(const std::string& uri, const std::string& routePath) {
    return mInner->startsWork(AAPI_GET, innerURI(uri, routePath));
}
