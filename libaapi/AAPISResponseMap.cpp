/*
 * Scans the routes from the newest to the oldest and lets the factory of the first fitting one
 * make the responder. A later registration therefore overrides an earlier one of the same reach
 * without removing it.
 */
#include "libaapi/AAPISResponseMap.h"

#include "common/StringUtils.h"
#include "libaapi/AAPIRequest.h"
#include "libaapi/AAPISResponderFactory.h"

// Defined here, where the factory type is complete, because destroying the routes deletes their
// factories.
AAPISResponseMap::~AAPISResponseMap() = default;

void AAPISResponseMap::addFactory(eAAPIMethod method, const std::string& path, AAPISResponderFactory* factory) {
    mRoutes.push_back(Route{method, path, std::unique_ptr<AAPISResponderFactory>(factory)});
}

AAPISResponseMap::Route* AAPISResponseMap::routeFor(eAAPIMethod method, const std::string& uri, bool withSession) {
    for (auto it = mRoutes.rbegin(); it != mRoutes.rend(); ++it) {
        if (it->method != method) continue;
        bool match = it->factory->exactMatch() ? uri == it->path : StringUtils::startsWith(uri, it->path, StringUtils::exact);
        if (!match) continue;
        // Passed over rather than refused, so that an older route which needs no session can still
        // answer.
        if (!withSession && it->factory->needSession()) continue;
        return &*it;
    }
    return nullptr;
}

AAPISResponder* AAPISResponseMap::getResponder(AAPIRequest* request) {
    Route* route = routeFor(request->mMethod, request->mURI, request->mSession != nullptr);
    return route ? route->factory->create(request, route->path) : nullptr;
}

bool AAPISResponseMap::startsWork(eAAPIMethod method, const std::string& uri) {
    Route* route = routeFor(method, uri, true);
    return route && route->factory->startsWork(uri, route->path);
}
