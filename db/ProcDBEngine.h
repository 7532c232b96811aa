#pragma once
// The "proc" engine: computed status. Modules register suppliers on paths
// below "/proc/"; a read calls the supplier registered at or above the path,
// else gathers those registered below it, and answers the schema default
// where none is. Paths are compared component by component: a supplier on
// "/proc/backup" never answers "/proc/backupX". Nothing is cached.
// The engine owns its suppliers and deletes them with itself.
//
// Threads: registration and reads on any thread. The engine's own lock
// guards only its table of suppliers and is never held while a supplier
// runs; the database's lock is not held around a read either, since
// suppliers take their modules' locks, and modules read the database while
// holding them. A supplier, once registered, lives as long as the engine.
#include "common/StringUtils.h"
#include "db/DBEngine.h"

#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

class Field;
class ProcHandler;

class ProcDBEngine : public DBEngine {
public:
    ProcDBEngine(DB* db, const std::string& name);
    ~ProcDBEngine() override;

    // Takes ownership of handler only when it answers true.
    bool registerHandler(const std::string& path, ProcHandler* handler);

    DataSet get(const std::vector<std::string>& path) override;
    bool readsUnderDataLock() const override { return false; }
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
    // Registered key and supplier of every supplier at or below key.
    std::vector<std::pair<std::string, ProcHandler*>> suppliersBelow(const std::string& key);
    DataSet supplied(ProcHandler* handler, const std::string& fullPath);

    std::string mPrefix;
    std::mutex mHandlersMutex;
    Handlers mHandlers;
};
