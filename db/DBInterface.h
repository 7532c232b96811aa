#pragma once
// The configuration database as modules hold it; DB is its only
// implementation. Paths name an engine first ("/config/...", any letter
// case), then schema fields; after a list field an element's key, UUID or
// position. Everything returned is a deep copy; changes reach the engines
// only through a committed transaction. Thread rules: see DB.h.
#include "db/CommandListener.h"
#include "db/DataSet.h"

#include <memory>
#include <string>
#include <vector>

class DBEngine;
class DBListener;
class DBPersistenceHelper;
class DBTransaction;
class Field;
class GenericLogger;
class NASSession;
class Schema;

class DBInterface {
public:
    struct Env {
        bool tolerateNotifyErrors;
    };

    virtual ~DBInterface() = default;

    virtual DataSet get(const std::string& path, DBTransaction* tx, bool resolveRefs,
                        bool maskSensitive) = 0;
    virtual std::string set(const std::string& path, DataSet data, DBTransaction* tx,
                            bool checkRefs, bool restoreMasked) = 0;
    virtual std::string add(const std::string& listPath, DataSet item, DBTransaction* tx,
                            int position) = 0;
    virtual DataSet remove(const std::string& path, DBTransaction* tx) = 0;
    virtual DataSet query(const std::string& path, const std::string& queryText,
                          DBTransaction* tx) = 0;
    virtual DataSet querySingle(const std::string& path, const std::string& queryText,
                                DBTransaction* tx) = 0;
    virtual DataSet advancedQuery(const std::string& path, DataSet params, bool& more,
                                  DBTransaction* tx) = 0;

    virtual void registerCommandListener(const std::string& className, const std::string& command,
                                         CommandListener* listener, eCmdPermType permType,
                                         const std::string& pathPrefix) = 0;
    virtual void unregisterCommandListener(const std::string& className,
                                           const std::string& command,
                                           const std::string& pathPrefix) = 0;
    virtual void getExecParams(const std::string& path, const std::string& command,
                               DataSet* params, eCmdPermType& permType,
                               CommandListener*& listener, std::string& className) = 0;
    virtual DataSet executeCommand(const std::string& path, const std::string& command,
                                   DataSet* params, NASSession* session) = 0;

    virtual std::unique_ptr<DBTransaction> startTransaction(const std::string& name) = 0;
    // Borrows tx: the caller's pointer ends it, whatever the result.
    virtual bool commit(DBTransaction* tx) = 0;

    virtual void registerListener(const std::string& path, DBListener& listener,
                                  bool isPubSubListener) = 0;
    virtual void unregisterListener(const std::string& path, DBListener& listener,
                                    bool isPubSubListener) = 0;
    virtual void unregisterListenerAll(DBListener& listener) = 0;
    virtual void notifyAllListeners(bool all) = 0;

    virtual DataSet construct(const std::string& className) = 0;
    virtual DataSet constructFromPath(const std::string& path) = 0;
    virtual bool validate(const std::string& path, DataSet& data) = 0;
    virtual bool validateType(const std::string& className, DataSet& data) = 0;

    virtual std::unique_ptr<DBEngine> registerEngine(const std::string& name,
                                                     std::unique_ptr<DBEngine> engine, bool replace) = 0;
    virtual Schema* getSchema() = 0;
    virtual Field* getFieldFromPath(const std::string& path, bool& isElement) = 0;
    virtual int hasArrayInPath(const std::string& path) = 0;
    virtual DBEngine* getEngineByName(const std::string& name) = 0;
    virtual Field* getEngineField(const std::string& engineName) = 0;

    // References: the reaction of one referring field to the removal of its
    // target, and the referrers of the object at path.
    virtual void removeCascade(const std::string& referringPath, const std::string& ref,
                               DBTransaction* tx) = 0;
    virtual void getRefList(std::vector<std::string>& out, const std::string& path,
                            DBTransaction* tx, const std::string& prefix) = 0;
    // Import of an uploaded configuration file (answers rc and problems),
    // its tolerant verify, and the CSV export of a path (secrets masked).
    virtual DataSet import(const std::string& file, const std::string& user) = 0;
    virtual bool verifyWithErrorHandling(DBTransaction* tx, DataSet& previousConfig,
                                         std::vector<std::string>& problems) = 0;
    virtual std::string exportCSV(const std::string& path, const std::vector<std::string>* titles,
                                  const std::vector<std::string>* fields) = 0;

    // A one-change transaction committed at once; false (and a logged
    // error) when it failed.
    [[nodiscard]] virtual bool setWithTransaction(const std::string& path, DataSet data) = 0;
    virtual const char* whereWeAreAt() = 0;
    virtual void initPersistent(unsigned long long runningVersion,
                                DBPersistenceHelper* helper) = 0;
    virtual void migrateListeners(unsigned long long fromVersion,
                                  unsigned long long toVersion) = 0;
    virtual void setGenericLogger(GenericLogger* logger) = 0;
    virtual void Log(int code, const std::string& source, const std::string& details) = 0;
    virtual void setEnv(const Env& env) = 0;
};
