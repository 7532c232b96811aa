#pragma once
// Whether the backup sets and rules select a path; the backup-sets module
// implements it.
#include "db/DataSet.h"

#include <string>

class BackupSetsHandler {
public:
    virtual ~BackupSetsHandler() = default;
    virtual bool shouldBeBackedUp(const std::string& name, DataSet& selection, DataSet& rules) = 0;
};
