/*
 * Hands out the paths for loading and storing the configuration file and tracks which of the two
 * is under way. loadSettings and prepareStore each open a phase by setting a flag, and doneLoading
 * and closeStore end it; the caller does the reading or writing in between. File operations that
 * fail are logged with errno kept, except in setAside, which throws.
 */
#include "db/DefaultCfgStoreHelper.h"

#include "common/Dlog.h"
#include "common/DurableFile.h"
#include "common/FSUtils.h"
#include "common/StringUtils.h"
#include "common/Uptime.h"
#include "db/DBException.h"

#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

// Keeps errno for the caller's report.
void storeFailed(const char* step, const std::string& name) {
    int err = errno;
    DlogFunc(DLOG_ERROR, "DefaultCfgStoreHelper: %s of %s failed: %s\n", step, name.c_str(),
             strerror(err));
    errno = err;
}

}  // namespace

DefaultCfgStoreHelper::DefaultCfgStoreHelper(const std::string& fileName)
    : mFileName(fileName), mLoading(false), mStoring(false) {}

std::string DefaultCfgStoreHelper::loadSettings() {
    ZV_ASSERT(!mLoading);
    ZV_ASSERT(!mStoring);
    mLoading = true;
    return mFileName;
}

void DefaultCfgStoreHelper::doneLoading() {
    ZV_ASSERT(mLoading);
    ZV_ASSERT(!mStoring);
    mLoading = false;
}

std::string DefaultCfgStoreHelper::prepareStore() {
    ZV_ASSERT(!mLoading);
    ZV_ASSERT(!mStoring);
    mStoring = true;
    return getTmpName();
}

DBPersistenceHelper::StoreOutcome DefaultCfgStoreHelper::closeStore(bool commit) {
    ZV_ASSERT(!mLoading);
    ZV_ASSERT(mStoring);
    mStoring = false;
    const std::string journal = getTmpName();
    // Giving up a store only removes the journal. The settings file was not touched, so even a
    // failed removal is logged and still returns Stored.
    if (!commit) {
        if (FSUtils::deleteFile(journal.c_str()) != 0) storeFailed("removal", journal);
        return StoreOutcome::Stored;
    }
    // Until the rename the old file stands; after it only the folder's
    // sync may be missing.
    const DurableFile::Result stored = DurableFile::replace(journal, mFileName);
    if (!stored) {
        // storeFailed takes its error text from errno, so the saved error is put back first.
        errno = stored.error;
        if (stored.failed != DurableFile::Step::SyncingFolder) {
            storeFailed(stored.step(), journal);
            return StoreOutcome::NotStored;
        }
        storeFailed("folder sync", mFileName);
        return StoreOutcome::NotSynced;
    }
    return StoreOutcome::Stored;
}

void DefaultCfgStoreHelper::deleteSettings() {
    ZV_ASSERT(!mLoading);
    ZV_ASSERT(!mStoring);
    if (FSUtils::deleteFile(mFileName.c_str()) != 0) storeFailed("removal", mFileName);
}

std::string DefaultCfgStoreHelper::setAside() {
    if (!FSUtils::fileExists(mFileName.c_str())) return std::string();
    const std::string base = mFileName + ".bad-" + StringUtils::i642s(rs_calendar_time());
    std::string kept = base;
    for (int n = 1; FSUtils::fileExists(kept.c_str()); ++n) kept = base + "-" + StringUtils::i2s(n);
    if (FSUtils::rename(mFileName.c_str(), kept.c_str(), false) != 0 ||
        DurableFile::syncFolderOf(mFileName) != 0) {
        int err = errno;
        throw DBException(("Can't keep the unreadable configuration file " + mFileName + ": " +
                           strerror(err)).c_str());
    }
    return kept;
}
