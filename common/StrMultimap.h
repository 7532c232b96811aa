#pragma once
// A multimap of text pairs whose keys ignore letter case (strcasecmp order)
// while values compare exactly; a given pair is held at most once through
// insert. Equal-range look-ups by key visit every pair of one key. Not
// thread-safe: the owner serialises access.
#include "common/StringUtils.h"

#include <map>
#include <string>

class StrMultimap : public std::multimap<std::string, std::string, case_insensitive_less> {
public:
    using Base = std::multimap<std::string, std::string, case_insensitive_less>;
    using Base::erase;
    using Base::find;
    // The base's insert overloads are hidden on purpose: insert("k", "v")
    // would otherwise pick the iterator-range form.

    // The entry holding exactly this pair, or end().
    iterator find(const std::string& key, const std::string& value);
    // Removes that one pair when present.
    void erase(const std::string& key, const std::string& value);
    // Adds the pair unless it is already held; true when added.
    bool insert(const std::string& key, const std::string& value);
};
