#pragma once
// One parsed filter object of an advanced query: a field path relative to
// a list element, a matcher of the registry (not owned) and the operand.
// Lives for one DataSet::filter call. Thread-safe to use on separate trees.
#include "db/DataSet.h"

#include <string>

class Filter {
public:
    // A restriction such as "like"; registered in MatcherMap::sMatchMap.
    class Matcher {
    public:
        virtual ~Matcher();
        // The operand of a filter object: its member "value".
        virtual DataSet extractFilterValue(DataSet filterObject);
        virtual bool matches(DataSet target, DataSet operand) = 0;
    };

    // Throws Exception when no matcher is registered for the filter's class
    // and restriction, and the data-set exceptions of missing members.
    explicit Filter(DataSet filterObject);
    bool matches(DataSet element);

private:
    std::string mField;
    Matcher* mMatcher;
    DataSet mOperand;
};
