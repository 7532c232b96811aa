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
    // Whether a read of this route starts work (a report, a task) rather
    // than only answering: a web page must then prove, as for a change,
    // that it sent the request itself. uri: the request's path.
    virtual bool startsWork(const std::string& uri, const std::string& routePath) {
        (void)uri;
        (void)routePath;
        return false;
    }
    virtual bool exactMatch() { return false; }
};
