#pragma once
// Routes a request to a responder: an ordered list of (method, path,
// factory), newest first. The first route whose method, path and session
// requirement fit decides. Owns its factories. Main thread only.
#include "common/AAPITypes.h"

#include <memory>
#include <string>
#include <vector>

class AAPIRequest;
class AAPISResponder;
class AAPISResponderFactory;

class AAPISResponseMap {
public:
    AAPISResponseMap() = default;
    ~AAPISResponseMap();
    AAPISResponseMap(const AAPISResponseMap&) = delete;
    AAPISResponseMap& operator=(const AAPISResponseMap&) = delete;

    // Takes the factory; the route goes in front of all existing ones.
    void addFactory(eAAPIMethod method, const std::string& path, AAPISResponderFactory* factory);
    // A new responder, or null.
    AAPISResponder* getResponder(AAPIRequest* request);
    // Whether the route a request of a session would take starts work (see
    // AAPISResponderFactory::startsWork).
    bool startsWork(eAAPIMethod method, const std::string& uri);

private:
    struct Route {
        eAAPIMethod method;
        std::string path;
        std::unique_ptr<AAPISResponderFactory> factory;
    };
    // The route that serves the request, newest first; null when none.
    Route* routeFor(eAAPIMethod method, const std::string& uri, bool withSession);

    std::vector<Route> mRoutes;  // oldest first
};
