#pragma once
// The store helper of db.xml: a store writes "<file>.journal", syncs it,
// renames it onto the file and syncs the folder (DurableFile), so a crash at
// any moment leaves either the previous or the new file complete. A journal
// left by an interrupted store is never read; the next store overwrites it.
//
// Threads: main thread only; the order of the calls is checked and a call
// out of order is reported with an internal-check line and carried out.
#include "db/DBPersistenceHelper.h"

#include <string>

class DefaultCfgStoreHelper : public DBPersistenceHelper {
public:
    explicit DefaultCfgStoreHelper(const std::string& fileName);

    std::string loadSettings() override;
    void doneLoading() override;
    std::string prepareStore() override;
    StoreOutcome closeStore(bool commit) override;
    void deleteSettings() override;
    std::string setAside() override;

    std::string getTmpName() const { return mFileName + ".journal"; }

private:
    std::string mFileName;
    bool mLoading;
    bool mStoring;
};
