/*
 * Flattens the top level of a selection tree into a fresh volume list.
 */
#include "libcloudBackup/backupSets/BackupVolumes.h"

void BackupVolumes::getVolumeList(DataSet tree, std::vector<BackupStorageIface::Volume>& volumes) {
    volumes.clear();
    if (tree.isExist("children") && tree.get("children") != DataSet::NullDataSet) {
        DataSet children = tree.get("children");
        // A child is listed even when its own isIncluded is false, since the selection may lie
        // deeper, as in a path such as "a/b".
        for (auto it = children.begin(); !it.atEnd(); ++it) {
            std::string name = (*it).get("name").value("");
            volumes.push_back({name, name});
        }
        return;
    }
    DataSet included = tree.isExist("isIncluded") ? tree.get("isIncluded") : DataSet::NullDataSet;
    if (included != DataSet::NullDataSet && included.boolValue(false)) {
        std::string name = tree.get("name").value("");
        volumes.push_back({name, name});
    }
}
