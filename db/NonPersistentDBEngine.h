#pragma once
// The "status" engine: run-time status in memory, starting as the schema's
// default object of its class and lost at exit. Threads: see DBEngine.
#include "db/DBEngine.h"

class NonPersistentDBEngine : public DBEngine {
public:
    NonPersistentDBEngine(DB* db, const std::string& name);

    DataSet get(const std::vector<std::string>& path) override;
    // An empty path replaces the whole tree.
    DataSet set(const std::vector<std::string>& path, DataSet data) override;
    void flush() override {}

private:
    DataSet mTree;
};
