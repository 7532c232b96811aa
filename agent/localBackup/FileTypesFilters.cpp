/*
 * Keeps the two lists in file-scope data sets, replaced together by one call, and turns a list
 * into a set of bare extensions.
 */
#include "agent/localBackup/FileTypesFilters.h"

namespace {

DataSet gMatching;
DataSet gExcluded;

}  // namespace

void SetFileTypesFilters(DataSet matching, DataSet excluded) {
    gMatching = matching;
    gExcluded = excluded;
}

DataSet GetFileTypesFilters(int type) {
    if (type == 0) return gMatching;
    if (type == 1) return gExcluded;
    return DataSet::NullDataSet;
}

FileTypeSet FileTypesSet(DataSet list) {
    FileTypeSet out;
    if (list == DataSet::NullDataSet) return out;
    for (DataSet::Iterator it = list.begin(); !it.atEnd(); ++it) {
        std::string extension = (*it).value("");
        // Only one dot is dropped: ".txt" becomes "txt", "..a" becomes ".a", and "." becomes empty
        // and is skipped.
        if (!extension.empty() && extension[0] == '.') extension.erase(0, 1);
        if (!extension.empty()) out.insert(extension);
    }
    return out;
}
