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

private:
    struct Route {
        eAAPIMethod method;
        std::string path;
        std::unique_ptr<AAPISResponderFactory> factory;
    };
    std::vector<Route> mRoutes;  // oldest first
};
