#pragma once
// The depth-first scan over a data set (DataSet::scanDepthFirst) and the
// visitor that builds list indexes after a document was read. The scan runs
// on the caller's thread over a tree that thread owns.
#include "db/DataSet.h"

class DataSet::Visitor {
public:
    // name: the member name when node is the value of an obj member, else
    // null. Returning false ends the whole scan.
    virtual bool visit(DataSet node, const char* name) = 0;
    virtual ~Visitor() = default;
};

// Gives every list a fresh index (keys compared without regard to letter
// case) holding all its elements; throws what the index throws on a
// duplicate key or UUID.
class DataSet::BuildIndex : public DataSet::Visitor {
public:
    bool visit(DataSet node, const char* name) override;
};
