#include "libaapi/AAPISResponseMap.h"

#include "common/StringUtils.h"
#include "libaapi/AAPIRequest.h"
#include "libaapi/AAPISResponderFactory.h"

AAPISResponseMap::~AAPISResponseMap() = default;

void AAPISResponseMap::addFactory(eAAPIMethod method, const std::string& path, AAPISResponderFactory* factory) {
    mRoutes.push_back(Route{method, path, std::unique_ptr<AAPISResponderFactory>(factory)});
}

AAPISResponder* AAPISResponseMap::getResponder(AAPIRequest* request) {
    for (auto it = mRoutes.rbegin(); it != mRoutes.rend(); ++it) {
        if (it->method != request->mMethod) continue;
        bool match = it->factory->exactMatch() ? request->mURI == it->path
                                               : StringUtils::startsWith(request->mURI, it->path, StringUtils::exact);
        if (!match) continue;
        if (!request->mSession && it->factory->needSession()) continue;
        return it->factory->create(request, it->path);
    }
    return nullptr;
}
