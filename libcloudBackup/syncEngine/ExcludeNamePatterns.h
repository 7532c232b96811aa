#pragma once

#include "db/DataSet.h"

#include <string>
#include <vector>

// The name patterns of one exclude list, lowered once when the list changes
// so that a scan matches each file's name without building a record for it.
class ExcludeNamePatterns {
public:
    ExcludeNamePatterns() = default;
    // A null or absent list excludes nothing; empty patterns are left out.
    static ExcludeNamePatterns fromList(DataSet list);

    // True when any pattern matches the whole name, letters compared without case.
    bool matches(const std::string& name) const;
    bool empty() const { return lowered.empty(); }

private:
    std::vector<std::string> lowered;
};
