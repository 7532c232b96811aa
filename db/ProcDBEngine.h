#pragma once
// The "proc" engine: computed status. Modules register suppliers on paths
// below "/proc/"; a read calls the supplier registered at or above the path,
// else gathers those registered below it, and answers the schema default
// where none is. Paths are compared component by component: a supplier on
// "/proc/backup" never answers "/proc/backupX". Nothing is cached.
// The engine owns its suppliers and deletes them with itself.
//
// Threads: registration on the main thread during start-up; reads under the
// database's shared lock on any thread (see DBEngine).
#include "common/StringUtils.h"
#include "db/DBEngine.h"

#include <map>
#include <memory>

class Field;
class ProcHandler;

class ProcDBEngine : public DBEngine {
public:
    ProcDBEngine(DB* db, const std::string& name);
    ~ProcDBEngine() override;

    // Takes ownership of handler only when it answers true.
    bool registerHandler(const std::string& path, ProcHandler* handler);

    DataSet get(const std::vector<std::string>& path) override;
    DataSet set(const std::vector<std::string>& path, DataSet data) override;
    void flush() override {}
    DataSet checkpoint() override { return DataSet(); }
    void rollback(DataSet) override {}

    // The default object of the field's class with every supplier below key
    // laid in at its relative path.
    DataSet getPrefixTree(const std::string& key, Field* field);

private:
    // Keys are relative paths, ordered as strcasecmp does. No registered key
    // lies at or below another one (registerHandler refuses it).
    typedef std::map<std::string, std::unique_ptr<ProcHandler>, case_insensitive_less> Handlers;

    // The registered key at or above key, else the first registered key
    // below key, else end().
    Handlers::iterator findEquivalent(const std::string& key);
    DataSet supplied(ProcHandler* handler, const std::string& fullPath);

    std::string mPrefix;
    Handlers mHandlers;
};
