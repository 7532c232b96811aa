#pragma once
// What one backup run covers: the trees of its include and exclude sets, the
// applications and external databases it selects, and the filter rules its
// sets give. The run's snapshot may adjust them.
#include "db/DataSet.h"
#include "libcloudBackup/backupSets/FilterRule.h"
#include "libcloudBackup/backupSets/SelectionTrees.h"

struct BackupSelection {
    SelectionTrees trees;
    DataSet applicationSelection;
    DataSet externalDBBackup;
    FilterRulesVec rules;
};
