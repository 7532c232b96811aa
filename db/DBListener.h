#pragma once
// A module's hook on a configuration path. Registered with
// DB::registerListener, it takes part in every commit whose changes concern
// its path: canonize may complete the pending data (through DB::set, add or
// remove with the transaction it is given), verify may refuse it (stating
// the reason with DBTransaction::setError), apply acts on the committed
// value, migrate converts stored data when the agent's version changed.
// `data` is always a fresh deep copy of the value at the registered path.
//
// Threads: every call comes on the main thread. Destroying a listener removes
// all its registrations; the database never deletes a listener.
#include "db/DataSet.h"

#include <string>
#include <vector>

class DB;
class DBTransaction;

class DBListener {
public:
    virtual ~DBListener();
    // True when it changed pending data of tx.
    virtual bool canonize(DB* db, DBTransaction* tx, const std::string& path, DataSet data,
                          std::vector<std::string>* problems);
    // False refuses the commit.
    virtual bool verify(DB* db, DBTransaction* tx, const std::string& path, DataSet data);
    virtual void apply(DB* db, DBTransaction* tx, const std::string& path, DataSet data);
    virtual void migrate(DB* db, DBTransaction* tx, const std::string& path, DataSet data,
                         unsigned long long fromVersion, unsigned long long toVersion);
    virtual const char* name() = 0;
};
