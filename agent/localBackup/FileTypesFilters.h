#pragma once
// The two file-type filter lists of local backups: the extensions of the
// remote settings' matchingFilesFilter (type 0) and excludeFilesFilter
// (type 1), each a list or null when its filter is off. Set by the local
// backup listener; main loop only.
#include "db/DataSet.h"

void SetFileTypesFilters(DataSet matching, DataSet excluded);
// Type 0 the matching list, 1 the excluded list, else null.
DataSet GetFileTypesFilters(int type);

#include <set>
#include <string>
#include <strings.h>

// Extensions ordered by case-insensitive comparison, so that extensions
// differing only in case count once.
struct FileTypeLess {
    bool operator()(const std::string& a, const std::string& b) const { return strcasecmp(a.c_str(), b.c_str()) < 0; }
};
using FileTypeSet = std::set<std::string, FileTypeLess>;

// The extensions of a filter list (as GetFileTypesFilters answers it),
// without a leading dot; empty for the null data set.
FileTypeSet FileTypesSet(DataSet list);
