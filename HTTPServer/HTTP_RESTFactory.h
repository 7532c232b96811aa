#pragma once
// Bridges HTTP API calls to the AAPI responders: strips a URL prefix from
// the request path and asks an inner response map (normally the default map
// of the configuration-database commands) for the real responder, which it
// wraps in an HTTP_RESTResponder. Registered on a non-empty route; a
// non-empty prefix ends with "/". The inner map is not owned and outlives
// the factory. Main thread.
#include "libaapi/AAPISResponderFactory.h"

#include <string>

class AAPISResponseMap;

class HTTP_RESTFactory : public AAPISResponderFactory {
public:
    HTTP_RESTFactory(AAPISResponseMap* inner, std::string prefix);

    AAPISResponder* create(AAPIRequest* request, const std::string& routePath) override;
    bool needSession() override { return false; }
    bool exactMatch() override { return false; }
    // Answered by the inner route that the path leads to. A GET only: the
    // other methods need the token anyway.
    bool startsWork(const std::string& uri, const std::string& routePath) override;

private:
    // The path the inner map sees.
    std::string innerURI(const std::string& uri, const std::string& routePath) const;

    AAPISResponseMap* mInner;
    std::string mPrefix;
};
