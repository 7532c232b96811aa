#pragma once
// The "defaults" engine: "/defaults/<Class>" reads the schema's default
// object of that class; further path elements are ignored. Holds nothing,
// refuses every update. Threads: see DBEngine.
#include "db/DBEngine.h"

class DefaultsDBEngine : public DBEngine {
public:
    DefaultsDBEngine(DB* db, const std::string& name) : DBEngine(db, name) {}

    DataSet get(const std::vector<std::string>& path) override;
    DataSet set(const std::vector<std::string>& path, DataSet data) override;
    void flush() override {}
    // Nothing is held, so a commit has nothing to take back.
    DataSet checkpoint() override { return DataSet(); }
    void rollback(DataSet) override {}
};
