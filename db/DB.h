#pragma once
// The process-wide configuration and status database (DB::instance()).
// Holds the schema, the engines by root name, the path listeners in
// notification order (deeper paths first) and the command listeners by key
// "Class.command:pathPrefix".
//
// Threads:
// - Reads (get, the queries, getExecParams, the schema look-ups) may run on
//   any thread. A read of an engine, with the copy of its result, runs under
//   the database's shared lock; every change of engine contents (the store
//   step of a commit, notification, migration) and of the engine and
//   command registrations runs under the exclusive lock. Engines hold no
//   lock of their own and must be reached only through the database.
// - Commits, notification, migration, start-up and path-listener
//   registration run on the main thread: the thread that created the
//   database. A commit elsewhere fails with "Only main thread can commit to
//   DB"; the other calls are checked with an internal-check line.
// - Listeners are called on the main thread, outside the exclusive lock, so
//   they may read and change the transaction they are given.
// - whereWeAreAt allocates nothing and reads only atomic markers, so a
//   signal handler may call it.
//
// get masks sensitive values when asked (filterPasswords) and set restores
// masked ones (verifyPasswords); set, add and remove keep the reference
// bookkeeping (RefHandler) when asked, and the commit checks it.
#include "db/DBInterface.h"

#include <pthread.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/StringUtils.h"
#include "db/DataLock.h"
#include "db/RefHandler.h"

class PersistentDBEngine;
class TiXmlDocument;

class DB : public DBInterface {
public:
    struct RegListener {
        std::string path;
        DBListener* listener;
        bool applied;
    };
    struct CmdListenerReg {
        CommandListener* listener;
        eCmdPermType permType;
    };

    // Builds the database on first use: loads schema.xml from the etc folder
    // (Paths) and registers the status, defaults and proc engines. A failure
    // passes on and keeps no instance.
    static DB* instance();
    // Deletes the engines, the schema and its document; listeners and the
    // logger are not owned. Deleting the instance lets the next instance()
    // build a new one (tests, orderly shutdown).
    ~DB() override;
    DB(const DB&) = delete;
    DB& operator=(const DB&) = delete;

    // DBInterface.
    DataSet get(const std::string& path, DBTransaction* tx, bool resolveRefs,
                bool maskSensitive) override;
    std::string set(const std::string& path, DataSet data, DBTransaction* tx, bool checkRefs,
                    bool restoreMasked) override;
    std::string add(const std::string& listPath, DataSet item, DBTransaction* tx,
                    int position) override;
    DataSet remove(const std::string& path, DBTransaction* tx) override;
    DataSet query(const std::string& path, const std::string& queryText,
                  DBTransaction* tx) override;
    DataSet querySingle(const std::string& path, const std::string& queryText,
                        DBTransaction* tx) override;
    DataSet advancedQuery(const std::string& path, DataSet params, bool& more,
                          DBTransaction* tx) override;

    void registerCommandListener(const std::string& className, const std::string& command,
                                 CommandListener* listener, eCmdPermType permType,
                                 const std::string& pathPrefix) override;
    void unregisterCommandListener(const std::string& className, const std::string& command,
                                   const std::string& pathPrefix) override;
    void getExecParams(const std::string& path, const std::string& command, DataSet* params,
                       eCmdPermType& permType, CommandListener*& listener,
                       std::string& className) override;
    DataSet executeCommand(const std::string& path, const std::string& command, DataSet* params,
                           NASSession* session) override;
    // Fails closed: false for any command that cannot be looked up.
    bool isReadOnlyCommand(const std::string& path, const std::string& command);

    std::unique_ptr<DBTransaction> startTransaction(const std::string& name) override;
    // Borrows tx; the caller's unique_ptr decides its end. True: verified,
    // stored and applied. False: a listener refused in verify; nothing
    // stored. Anything else throws an Exception: a store failure, including
    // a failed disk write, leaves every engine as it was, and tx may be
    // committed again.
    bool commit(DBTransaction* tx) override;

    void registerListener(const std::string& path, DBListener& listener,
                          bool isPubSubListener) override;
    void unregisterListener(const std::string& path, DBListener& listener,
                            bool isPubSubListener) override;
    void unregisterListener(DBListener& listener, bool isPubSubListener);
    void unregisterListenerAll(DBListener& listener) override;
    void notifyAllListeners(bool all) override;
    void migrateListeners(unsigned long long fromVersion, unsigned long long toVersion) override;

    DataSet construct(const std::string& className) override;
    DataSet constructFromPath(const std::string& path) override;
    bool validate(const std::string& path, DataSet& data) override;
    bool validateType(const std::string& className, DataSet& data) override;

    // The database owns a registered engine and hands a replaced one back
    // (null when the name was free).
    std::unique_ptr<DBEngine> registerEngine(const std::string& name, std::unique_ptr<DBEngine> engine,
                                             bool replace) override;
    Schema* getSchema() override { return mSchema.get(); }
    Field* getFieldFromPath(const std::string& path, bool& isElement) override;
    int hasArrayInPath(const std::string& path) override;
    DBEngine* getEngineByName(const std::string& name) override;
    Field* getEngineField(const std::string& engineName) override;

    void removeCascade(const std::string& referringPath, const std::string& ref,
                       DBTransaction* tx) override {
        mRefHandler.removeCascade(referringPath, ref, tx);
    }
    void getRefList(std::vector<std::string>& out, const std::string& path, DBTransaction* tx,
                    const std::string& prefix) override {
        mRefHandler.getRefList(out, path, tx, prefix);
    }
    RefHandler& getRefHandler() { return mRefHandler; }
    // The primary-key form of a list-element path.
    std::string updatePath(const std::string& path, DataSet& data);

    // Main thread. A failed import leaves the live tree and db.xml as they
    // were.
    DataSet import(const std::string& file, const std::string& user) override;
    bool verifyWithErrorHandling(DBTransaction* tx, DataSet& previousConfig,
                                 std::vector<std::string>& problems) override;
    std::string exportCSV(const std::string& path, const std::vector<std::string>* titles,
                          const std::vector<std::string>* fields) override;
    // Masks every sensitive value in data read at path, walking by schema
    // type; values the schema cannot type are masked too.
    void filterPasswords(const std::string& path, DataSet& data);
    // Puts the stored value back wherever data holds the mask; a mask with
    // no stored value to keep is refused.
    void verifyPasswords(const std::string& path, DataSet& data);

    [[nodiscard]] bool setWithTransaction(const std::string& path, DataSet data) override;
    const char* whereWeAreAt() override;
    // helper is not owned and must outlive the database.
    void initPersistent(unsigned long long runningVersion, DBPersistenceHelper* helper) override;
    void setGenericLogger(GenericLogger* logger) override { mGenericLogger = logger; }
    // Null when none is installed; the API commands audit through it.
    GenericLogger* getGenericLogger() const { return mGenericLogger; }
    void Log(int code, const std::string& source, const std::string& details) override;
    void setEnv(const Env& env) override { mTolerateNotifyErrors = env.tolerateNotifyErrors; }

    // A change concerns a listener when either path is a text prefix of the
    // other; listenerPathLength receives the listener path's length.
    static bool matchListenerWithPath(const std::string& changePath, const RegListener& reg,
                                      size_t& listenerPathLength);

private:
    friend class DBListener;

    // Commit steps, also used by notification, migration and import.
    int canonizeAll(DBTransaction* tx, std::vector<std::string>* problems);
    void setDataImage(const std::string& path, DataSet& data);
    // All or nothing: when a set or a flush of an engine that took changes
    // fails, every engine that took changes is rolled back and the failure
    // is thrown.
    void saveAndFlush(DBTransaction* tx, bool flush);
    void applyTransactionsToListener(DBTransaction* tx, RegListener& registration,
                                     std::string& errors);
    void applyChangeToListener(DBListener* listener, DBTransaction* tx, const std::string& path,
                               DataSet data, bool rethrow);
    void reportUnexpectedApplyException(const char* kind, const char* message,
                                        const char* listenerName, bool rethrow);

    DB();
    bool onMainThread() const;
    // Some pending change of tx concerns the registration.
    bool concerns(DBTransaction* tx, const RegListener& reg) const;
    // The engine of a path's first element; rest receives the other elements.
    DBEngine* engineOf(const std::string& path, std::vector<std::string>& rest);
    bool verifyListener(DBTransaction* tx, RegListener& reg, DataSet data);
    // Stores engine's configuration again and applies it to the /config
    // listeners: undoes an import whose commit failed after it stored.
    void restoreConfig(PersistentDBEngine* engine);
    static void logWriter(int code, const std::string& user, const std::string& details);

    static DB* mInstance;

    std::vector<RegListener> mListeners;
    std::vector<RegListener> mPubSubListeners;
    std::mutex mMutex;  // mPubSubListeners only
    std::map<std::string, std::unique_ptr<DBEngine>, case_insensitive_less> mEngines;
    std::map<std::string, CmdListenerReg, case_insensitive_less> mCmdListeners;
    std::unique_ptr<TiXmlDocument> mSchemaDoc;
    std::unique_ptr<Schema> mSchema;
    GenericLogger* mGenericLogger;
    std::atomic<const char*> mPhase;
    std::atomic<DBListener*> mCurrentListener;
    std::atomic<const char*> mOperation;
    std::atomic<const char*> mOperationArg;
    char mWhere[1000];
    bool mReady;
    bool mTolerateNotifyErrors;
    pthread_t mMainThread;
    // Engine contents, the engine map and the command map (see above).
    DataLock mDataLock;
    RefHandler mRefHandler;
};
