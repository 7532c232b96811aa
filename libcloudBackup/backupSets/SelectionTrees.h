#pragma once
// The directory trees of a backup selection: what its include sets and its
// exclude sets name. A null tree names nothing.
#include "db/DataSet.h"

struct SelectionTrees {
    DataSet include;
    DataSet exclude;
};
