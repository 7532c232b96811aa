#pragma once
// Answers every request with status 307 to a set location (the agent points
// it at the portal's web address). A new location applies to requests
// created afterwards; a new factory has an empty one. Main thread.
#include "libaapi/AAPISResponderFactory.h"

#include <string>

class HTTPStaticRedirectFactory : public AAPISResponderFactory {
public:
    void setLocation(const std::string& location) { mLocation = location; }

    AAPISResponder* create(AAPIRequest* request, const std::string& routePath) override;
    bool needSession() override { return false; }
    bool exactMatch() override { return false; }

private:
    std::string mLocation;
};
