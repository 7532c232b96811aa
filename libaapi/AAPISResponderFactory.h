#pragma once
// Makes the responders of one route. A response map owns its factories.
#include <string>

class AAPIRequest;
class AAPISResponder;

class AAPISResponderFactory {
public:
    virtual ~AAPISResponderFactory() = default;
    // routePath: the path of the route under which this factory was found.
    virtual AAPISResponder* create(AAPIRequest* request, const std::string& routePath) = 0;
    virtual bool needSession() { return true; }
    virtual bool exactMatch() { return false; }
};
