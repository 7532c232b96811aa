/*
 * The default checkpoint deep-copies the tree at the empty path, the engine's root, and rollback
 * sets that image back there.
 */
#include "db/DBEngine.h"

DataSet DBEngine::checkpoint() { return get({}).clone(); }

void DBEngine::rollback(DataSet image) { set({}, image); }
