#pragma once
// Answers every request with one fixed HTML text, status 200 and
// "Cache-Control: no-cache". A new text applies to requests created
// afterwards. Main thread.
#include "libaapi/AAPISResponderFactory.h"

#include <string>

class HTTPStaticTextFactory : public AAPISResponderFactory {
public:
    void setText(const std::string& text) { mText = text; }

    AAPISResponder* create(AAPIRequest* request, const std::string& routePath) override;
    bool needSession() override { return false; }
    bool exactMatch() override { return false; }

private:
    std::string mText;
};
