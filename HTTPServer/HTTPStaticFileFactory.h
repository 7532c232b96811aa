#pragma once
// Serves the files below a document root, governed by a table of handling
// rules that can redirect a path, answer it with a fixed text, make it
// depend on whether the request has a session, and set how long browsers
// may cache it. Files are typed by a built-in table of extensions. Rules and
// types are fixed at construction. Main thread.
#include "common/StringUtils.h"
#include "libaapi/AAPISResponderFactory.h"

#include <cstddef>
#include <map>
#include <string>

class HTTPStaticFileFactory : public AAPISResponderFactory {
public:
    enum SessionState { kWithSession = 0, kWithoutSession = 1, kAll = 2 };

    // One row as callers write it; path has a leading "/".
    struct FileHandling {
        const char* path;
        int32_t sessionState;
        bool isPrefix;
        const char* redirectTo;
        const char* redirectTarget;
        bool cacheable;
        const char* fixedText;
    };

    struct HandlingRule {
        std::string redirectTo;
        std::string redirectTarget;
        bool cacheable = false;
        std::string fixedText;
    };

    HTTPStaticFileFactory(const std::string& documentRoot, const FileHandling* rules, size_t count);

    AAPISResponder* create(AAPIRequest* request, const std::string& routePath) override;
    bool needSession() override { return false; }
    bool exactMatch() override { return false; }

    // path: relative, without a leading "/". Null when no rule applies.
    const HandlingRule* getHandlingRule(const std::string& path, bool hasSession) const;
    // By the text after the last "."; "application/octet-stream" when unknown.
    std::string getMimeType(const std::string& path) const;

private:
    using RuleMap = std::map<std::string, HandlingRule>;
    static const HandlingRule* longestMatch(const std::string& path, const RuleMap& rules, size_t& length);

    std::string mRoot;
    std::map<std::string, std::string, case_insensitive_less> mMimeTypes;
    // Indexed by SessionState.
    RuleMap mExact[3];
    RuleMap mPrefix[3];
};
