#pragma once

#include "db/DataSet.h"

#include <string>
#include <string_view>
#include <vector>

// The name patterns of one exclude list, lowered once when the list changes.
// A scan asks this of every file: a name is matched in place, letters
// lowered as they are compared, without a copy of it or of any pattern.
class ExcludeNamePatterns {
public:
    ExcludeNamePatterns() = default;
    // A null or absent list excludes nothing; empty patterns are left out.
    static ExcludeNamePatterns fromList(DataSet list);

    // True when any pattern matches the whole name, letters compared without case.
    bool matches(std::string_view name) const;
    bool empty() const { return lowered.empty(); }

private:
    std::vector<std::string> lowered;
};
