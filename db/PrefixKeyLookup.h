#pragma once
// Registrations keyed by text where a key and any key that begins with it
// (case-sensitively) name the same registration: command keys
// "Class.command:pathPrefix". Such "equivalence"
// is no strict weak order, so the maps are ordered by plain strcasecmp
// (case_insensitive_less) and equivalence is looked up here explicitly.
#include <strings.h>

#include <string>

// The registered key that is a leading part of key; else the first key, in
// map order, that begins with key; else end(). At most one registered key
// can be a leading part of key, since no two registered keys are equivalent.
template <class Map>
typename Map::iterator findPrefixEquivalent(Map& registered, const std::string& key) {
    for (size_t length = key.size() + 1; length-- > 0;) {
        auto it = registered.find(key.substr(0, length));
        if (it != registered.end() && it->first.size() == length &&
            key.compare(0, length, it->first) == 0)
            return it;
    }
    for (auto it = registered.lower_bound(key);
         it != registered.end() && strncasecmp(it->first.c_str(), key.c_str(), key.size()) == 0;
         ++it)
        if (it->first.compare(0, key.size(), key) == 0) return it;
    return registered.end();
}
