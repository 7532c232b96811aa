/*
 * Adds exact-pair operations to a multimap: find scans the entries sharing a key, and erase and
 * insert both rely on it to act on one pair and refuse duplicates.
 */
#include "common/StrMultimap.h"

StrMultimap::iterator StrMultimap::find(const std::string& key, const std::string& value) {
    auto range = equal_range(key);
    for (auto it = range.first; it != range.second; ++it)
        if (it->second == value) return it;
    return end();
}

void StrMultimap::erase(const std::string& key, const std::string& value) {
    auto it = find(key, value);
    if (it != end()) Base::erase(it);
}

bool StrMultimap::insert(const std::string& key, const std::string& value) {
    if (find(key, value) != end()) return false;
    Base::insert(value_type(key, value));
    return true;
}
