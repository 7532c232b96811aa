/*
 * Turns an exclude list into lowered, sorted, distinct patterns, and tests file names against
 * them. The work on the patterns is done once in building, so that matching only has to walk the
 * vector.
 */
#include "libcloudBackup/syncEngine/ExcludeNamePatterns.h"

#include "common/StringUtils.h"

#include <algorithm>

ExcludeNamePatterns ExcludeNamePatterns::fromList(DataSet list) {
    ExcludeNamePatterns out;
    if (list == DataSet::NullDataSet) return out;
    for (DataSet::Iterator it = list.begin(); !it.atEnd(); ++it) {
        const std::string pattern = (*it).value("");
        if (!pattern.empty()) out.lowered.push_back(StringUtils::toLower(pattern));
    }
    // Sorting comes first because unique drops only neighbouring duplicates; "*.TMP" and "*.tmp"
    // are already one text by now.
    std::sort(out.lowered.begin(), out.lowered.end());
    out.lowered.erase(std::unique(out.lowered.begin(), out.lowered.end()), out.lowered.end());
    return out;
}

bool ExcludeNamePatterns::matches(std::string_view name) const {
    // Stops at the first match; with no patterns the answer is false.
    return std::any_of(lowered.begin(), lowered.end(),
                       [name](const std::string& pattern) { return StringUtils::pattern_match(name, pattern, false); });
}
