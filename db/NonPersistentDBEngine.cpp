/*
 * Serves a tree held only in mTree: reads and writes go to it by path, and nothing is written to
 * disk.
 */
#include "db/NonPersistentDBEngine.h"

#include "db/DB.h"
#include "db/Field.h"
#include "db/SchemaClass.h"

NonPersistentDBEngine::NonPersistentDBEngine(DB* db, const std::string& name)
    : DBEngine(db, name), mTree(db->construct(db->getEngineField(name)->getType().getClass()->name)) {}

DataSet NonPersistentDBEngine::get(const std::vector<std::string>& path) {
    std::vector<std::string> steps(path);
    return mTree.get(steps);
}

DataSet NonPersistentDBEngine::set(const std::vector<std::string>& path, DataSet data) {
    if (path.empty()) {
        // Cloned, so the tree does not share nodes with the caller's data.
        mTree = data.clone();
        return mTree;
    }
    std::vector<std::string> steps(path);
    return mTree.set(steps, data);
}
