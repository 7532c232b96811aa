#pragma once
// The two file-type filter lists of local backups: the extensions of the
// remote settings' matchingFilesFilter (type 0) and excludeFilesFilter
// (type 1), each a list or null when its filter is off. Set by the local
// backup listener; main loop only.
#include "db/DataSet.h"

void SetFileTypesFilters(DataSet matching, DataSet excluded);
// Type 0 the matching list, 1 the excluded list, else null.
DataSet GetFileTypesFilters(int type);
