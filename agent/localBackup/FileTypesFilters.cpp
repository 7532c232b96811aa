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
