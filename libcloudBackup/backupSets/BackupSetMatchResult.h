#pragma once
// The state a walk carries from a folder to its entries: which nodes of the
// include and exclude trees apply to the folder and what they decide. The
// matches are handles into the trees (an empty list: none; one: a node;
// more: a list of nodes), so the compiled rules linked to the nodes stay
// reachable. A plain value; copies share the trees.
#include "db/DataSet.h"

#include <vector>

using NodeMatch = std::vector<DataSet>;

struct BackupSetMatchResult {
    NodeMatch includeMatch;
    NodeMatch excludeMatch;
    bool shouldBackup = false;
    bool needToCheckChildren = false;
    bool shouldCheckFiles = false;
};
