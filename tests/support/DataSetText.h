#pragma once
// A test's view of one value in a data set: its text, or "<null>" where the
// set or the path is missing, so a failed expectation shows which.
#include "db/DataSet.h"

#include <string>

namespace datasettest {

inline std::string text(const DataSet& ds, const char* path) {
    if (ds == DataSet::NullDataSet) return "<null>";
    const DataSet found = ds.getPathNoThrow(path);
    return found == DataSet::NullDataSet ? "<null>" : found.value("");
}

}  // namespace datasettest
