// The module's side of the backup storage: preparing and releasing the
// volumes a run reads, and the storage's own files folded into the run's
// selection trees.
#include "libcloudBackup/backup/SyncModule.h"

namespace {

// The entry of a "children" list with that name, or null.
DataSet entryNamed(DataSet children, const char* name) {
    for (DataSet::Iterator it = children.begin(); !it.atEnd(); ++it) {
        DataSet entry = *it;
        if (entry.isExist("name") && std::string(entry.get("name").value("")) == name) return entry;
    }
    return DataSet::NullDataSet;
}

DataSet childrenOf(const DataSet& entry) {
    return entry.isExist("children") ? entry.get("children") : DataSet::NullDataSet;
}

}  // namespace

DataSet SyncModule::mergeBackupSets(DataSet target, DataSet source) {
    if (target == DataSet::NullDataSet) return source;
    if (source == DataSet::NullDataSet) return target;
    for (DataSet::Iterator it = source.begin(); !it.atEnd(); ++it) {
        DataSet entry = *it;
        const std::string name = entry.get("name").value("");
        DataSet existing = entryNamed(target, name.c_str());
        if (existing == DataSet::NullDataSet) {
            target.add(entry);
            continue;
        }
        const bool existingIncluded = existing.get("isIncluded").boolValue(false);
        if (existingIncluded && childrenOf(existing) != DataSet::NullDataSet) continue;
        const bool included = entry.get("isIncluded").boolValue(false);
        if (included) {
            existing.setAttribute("isIncluded", DataSet(true));
            if (childrenOf(entry) == DataSet::NullDataSet) {
                existing.setAttribute("children", DataSet::NullDataSet);
                continue;
            }
        }
        DataSet children = childrenOf(existing);
        DataSet merged = mergeBackupSets(children, childrenOf(entry));
        if (merged != children) existing.setAttribute("children", merged);
    }
    return target;
}
