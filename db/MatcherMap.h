#pragma once
// The registry of filter restrictions, keyed by restriction name followed by
// filter class ("likeStringFilter"), letter case ignored. Owns its matchers.
// sMatchMap is filled during static initialisation and only read after,
// so look-ups need no lock.
#include "db/Filter.h"

#include <map>
#include <string>

class MatcherMap {
public:
    struct CaseInsensitiveLess {
        bool operator()(const std::string& a, const std::string& b) const;
    };

    // With registerBuiltIns the one built-in matcher (like on StringFilter)
    // is registered.
    explicit MatcherMap(bool registerBuiltIns = false);
    ~MatcherMap();
    MatcherMap(const MatcherMap&) = delete;
    MatcherMap& operator=(const MatcherMap&) = delete;

    Filter::Matcher* findMatcher(const std::string& filterClass, const std::string& restriction);
    // Takes ownership of m; a matcher stored under an equal key is deleted.
    void addMatcher(const std::string& key, Filter::Matcher* m);

    static MatcherMap sMatchMap;

private:
    std::map<std::string, Filter::Matcher*, CaseInsensitiveLess> mMatchers;
};
