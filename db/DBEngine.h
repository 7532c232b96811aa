#pragma once
// The storage behind one root name of a configuration path ("config",
// "status", "defaults", "proc", "logs"). `path` is the list of elements after
// the engine name (empty for the engine's root). The database owns its
// engines.
//
// Threads: an engine holds no lock of its own unless readsUnderDataLock
// answers false. The database serialises access: reads run under its shared
// lock on any thread, and set, flush, checkpoint and rollback run under its
// exclusive lock on the main thread.
#include "db/DataSet.h"

#include <string>
#include <vector>

class DB;

class DBEngine {
public:
    DBEngine(DB* db, const std::string& name) : mDB(db), mName(name) {}
    virtual ~DBEngine() = default;
    DBEngine(const DBEngine&) = delete;
    DBEngine& operator=(const DBEngine&) = delete;

    virtual DataSet get(const std::vector<std::string>& path) = 0;
    // False for an engine that guards itself and calls out to modules while
    // reading: their locks are taken while they read the database, so the
    // database's lock must not be held around such a read.
    virtual bool readsUnderDataLock() const { return true; }
    // Every change reaches an engine through set, also the database's add
    // and remove (they set the changed list).
    virtual DataSet set(const std::vector<std::string>& path, DataSet data) = 0;
    // Makes stored changes durable; throws when it could not.
    virtual void flush() = 0;

    // A commit stores into several engines all or nothing: before its first
    // set into an engine it takes a checkpoint, and when any later step of
    // the store fails it rolls every touched engine back to it. The default
    // copies the whole tree; engines that refuse updates never get that far.
    virtual DataSet checkpoint();
    virtual void rollback(DataSet image);

    const std::string& getName() const { return mName; }

protected:
    DB* mDB;
    std::string mName;
};
