/*
 * Maps restriction and filter class to the matcher that Filter uses. Both names are joined into
 * one key, so "like" with "StringFilter" finds "likeStringFilter"; an unknown pair gives null.
 */
#include "db/MatcherMap.h"

#include "db/StrLike.h"

#include <strings.h>

MatcherMap MatcherMap::sMatchMap(true);

bool MatcherMap::CaseInsensitiveLess::operator()(const std::string& a,
                                                 const std::string& b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

MatcherMap::MatcherMap(bool registerBuiltIns) {
    if (registerBuiltIns) addMatcher("likeStringFilter", new StrLike());
}

MatcherMap::~MatcherMap() {
    for (auto& entry : mMatchers) delete entry.second;
}

Filter::Matcher* MatcherMap::findMatcher(const std::string& filterClass,
                                         const std::string& restriction) {
    auto found = mMatchers.find(restriction + filterClass);
    return found == mMatchers.end() ? nullptr : found->second;
}

void MatcherMap::addMatcher(const std::string& key, Filter::Matcher* m) {
    auto found = mMatchers.find(key);
    if (found == mMatchers.end()) {
        mMatchers.emplace(key, m);
        return;
    }
    // Adding the same pointer again must not delete it, as it stays in use.
    if (found->second != m) delete found->second;
    found->second = m;
}
