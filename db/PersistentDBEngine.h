#pragma once
// The "config" engine: the persistent configuration, loaded from db.xml and
// written back whole through a journal (see DefaultCfgStoreHelper) when it
// changed. The file's root element is `db` (id "config", firmware = the
// version that last stored it); its first child element holds the data
// tree. Other nodes of the file are kept and written back unchanged.
//
// A file that cannot be loaded at start-up is set aside (kept) and the
// engine starts from the template; at import the failure is thrown instead.
// A store that fails logs event-log code 40003, keeps the engine marked
// changed and throws, so the commit that asked for it fails. db.xml is as it
// was when the failure came before the rename; after it (the file or its
// folder did not sync) db.xml holds the new content, and the error says so.
//
// Threads: see DBEngine; built and initialised on the main thread.
#include "db/DBEngine.h"
#include "db/DBPersistenceHelper.h"

#include <memory>

class TiXmlDocument;

class PersistentDBEngine : public DBEngine {
public:
    PersistentDBEngine(DB* db, const std::string& name, const std::string& fileName,
                       unsigned long long runningVersion, DBPersistenceHelper* helper, bool repair);
    ~PersistentDBEngine() override;

    // Start-up after registration: migrates listeners when the file came
    // from another version, repairs the tree against the schema, stores.
    void init();
    // Import: takes over current's store helper, migrates, and checks the
    // tree keeping current's values where the new ones are refused. True
    // when the check changed the tree.
    bool init(PersistentDBEngine* current, std::vector<std::string>& problems);

    DataSet get(const std::vector<std::string>& path) override;
    DataSet set(const std::vector<std::string>& path, DataSet data) override;
    void flush() override;
    DataSet checkpoint() override;
    void rollback(DataSet image) override;

    std::string prepareStore();
    DBPersistenceHelper::StoreOutcome closeStore(bool commit);

    unsigned long long getFileVersion() const { return mFileVersion; }
    unsigned long long getRunningVersion() const { return mRunningVersion; }
    bool isChanged() const { return mChanged; }
    // The name under which an unloadable file was kept, or "".
    const std::string& getSetAsideName() const { return mSetAside; }

    static std::string templateText(unsigned long long runningVersion);

private:
    void load(const std::string& fileName, bool repair);
    // Parses and checks text; the engine takes the document only on success.
    void loadText(const std::string& text);
    std::string print() const;

    std::unique_ptr<TiXmlDocument> mDoc;  // nodes around the root element
    int mRootIndex;                       // how many of them precede it
    DataSet mRoot;                        // the `db` element
    DataSet mData;                        // its first child element
    bool mChanged;
    unsigned long long mFileVersion;
    unsigned long long mRunningVersion;
    DBPersistenceHelper* mPH;
    std::string mSetAside;
};
