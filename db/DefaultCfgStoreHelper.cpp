#include "db/DefaultCfgStoreHelper.h"

#include "common/Dlog.h"
#include "common/FSUtils.h"
#include "common/StringUtils.h"
#include "db/DBException.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

// A rename is only durable once the folder holding both names is synced.
int syncFolderOf(const std::string& file) {
    size_t slash = file.rfind('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    int rc = ::fsync(fd);
    int err = errno;
    if (::close(fd) != 0 && rc == 0) return -1;
    errno = err;
    return rc;
}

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
    if (!commit) {
        if (FSUtils::deleteFile(journal.c_str()) != 0) storeFailed("removal", journal);
        return StoreOutcome::Stored;
    }
    auto dropJournal = [&](const char* step) {
        storeFailed(step, journal);
        const int err = errno;
        FSUtils::deleteFile(journal.c_str());
        errno = err;
        return StoreOutcome::NotStored;
    };
    if (FSUtils::fsync(journal.c_str()) != 0) return dropJournal("sync");
    if (FSUtils::rename(journal.c_str(), mFileName.c_str(), false) != 0) return dropJournal("rename");
    if (FSUtils::fsync(mFileName.c_str()) != 0) {
        storeFailed("sync", mFileName);
        return StoreOutcome::NotSynced;
    }
    if (syncFolderOf(mFileName) != 0) {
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
    const std::string base = mFileName + ".bad-" + StringUtils::i642s(time(nullptr));
    std::string kept = base;
    for (int n = 1; FSUtils::fileExists(kept.c_str()); ++n) kept = base + "-" + StringUtils::i2s(n);
    if (FSUtils::rename(mFileName.c_str(), kept.c_str(), false) != 0 ||
        syncFolderOf(mFileName) != 0) {
        int err = errno;
        throw DBException(("Can't keep the unreadable configuration file " + mFileName + ": " +
                           strerror(err)).c_str());
    }
    return kept;
}
