// Snapshot start and the backup cloud-cache check and rebuild.
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/MsgCode.h"
#include "common/File.h"
#include "common/LocalFS.h"
#include "common/StringUtils.h"
#include "common/Uptime.h"
#include "fileSync/BackupSetsHandler.h"
#include "fileSync/CloudCache.h"
#include "fileSync/CloudFS.h"
#include "fileSync/CloudFSTrace.h"
#include "fileSync/CloudFolder.h"
#include "fileSync/CloudTransactionIface.h"
#include "fileSync/CloudUtils.h"
#include "fileSync/DeleteFilesTransaction.h"
#include "fileSync/SyncProgCallback.h"
#include "fileSync/TLVInputStream.h"
#include "fileSync/TLVOutputStream.h"

#include <algorithm>

namespace {

// Internal statuses shown beside the progress texts.
constexpr int kStatusCreatingSnapshot = 5;
constexpr int kStatusAnalyzing = 7;
// removeDeletedShares() counts this share as kept even when the caller's list lacks it.
const char* const kDeviceConfigurationShare = "Device Configuration";

// A portal refusal that the run reports as permanent, with the portal's code
// and its text as it came (the detail form would show the text twice).
class PortalRefusal : public PermanentBackupFailureEx {
public:
    explicit PortalRefusal(const MsgException& refusal)
        : PermanentBackupFailureEx(refusal.getCode(), refusal.getMessage(), "") {
        // Set after the base constructor has run, so it replaces the full text built from the
        // empty detail.
        mFullText = refusal.getFullText();
    }
};

void writeU32(TLVOutputStream& out, long long value) { TLVOutputStream::writeInt(static_cast<int>(value), &out); }

// Paces the rebuild's stop checks and progress reports.
class BuildProgress {
public:
    explicit BuildProgress(SyncProgCallback* callback) : mCallback(callback), mLastReport(rs_uptime_ms()) {}

    // Directories add neither files nor bytes, so a listing made only of directories reaches the
    // limits below by time alone.
    void count(const CloudFile& file) {
        if (file.mFileInfo.type == FSUtils::DIR_TYPE) return;
        ++mFiles;
        mBytes += file.mSize;
    }
    // False without a callback, which lets callers use the callback unchecked once this returns
    // true. The file count restarts only in report(), so after 200 files a check is due at each
    // record until the next report.
    bool stopCheckDue() const { return mCallback && (elapsedMs() > 1000 || mFiles > 200); }
    bool reportDue() const { return mCallback && (elapsedMs() > 2000 || mFiles > 1000); }
    bool hasUnreported() const { return mCallback && mFiles > 0; }

    // A backup shows a running total: batches of 1001 and 500 files appear as 1001 and then 1501.
    // A restore passes on each batch by itself, with its bytes. A non-zero result is the
    // callback's request to stop.
    int report(bool forBackup) {
        int rc = 0;
        if (forBackup) {
            mTotal += mFiles;
            rc = mCallback->updateTotal("Analyzing cloud files : " + std::to_string(mTotal) + " files", 0, 0,
                                        kStatusAnalyzing);
            mCallback->updateAnalyzed(mTotal);
        } else {
            rc = mCallback->updateTotal("Analyzing cloud files", mFiles, mBytes, kStatusAnalyzing);
        }
        mFiles = 0;
        mBytes = 0;
        mLastReport = rs_uptime_ms();
        return rc;
    }

private:
    // Unsigned subtraction gives the right interval across a wrap of the counter: from 4294967000
    // to 704 it yields 1000.
    unsigned elapsedMs() const { return rs_uptime_ms() - mLastReport; }

    SyncProgCallback* mCallback;
    unsigned mLastReport;
    int mFiles = 0;
    long long mBytes = 0;
    long long mTotal = 0;
};

}  // namespace

// The caches are brought up to date before the portal is asked for a new snapshot, so a stopped
// rebuild returns without having started one.
int CloudFS::StartSnapshotTransaction(CloudFolder* folder, CloudTransactionIface* transaction, SyncProgCallback* callback) {
    BACKUP_TRACE("StartSnapshotTransaction: Start a new transaction\n");
    const int rc = checkCache(folder, transaction, callback);
    if (rc != 0) {
        BACKUP_TRACE("rebuild cache has been stopped\n");
        return rc;
    }
    const int seq = sendRequest(MSG_START_SNAPSHOT, kReplyTimeout, [&](TLVOutputStream& out, int) {
        KOLP_TRACE("REQ START - Start Snapshot\n");
        writeU32(out, folder->getFolderId());
    });
    KOLP_TRACE("REQ END - Start Snapshot\n");
    Reply reply = openReply(seq);
    KOLP_TRACE("RESP START - Start Snapshot\n");
    const std::string snapshot = reply.message->readTag(TAG_SNAPSHOT, false);
    // Storing the new id is what makes the next check find the cache current. A failure is only
    // logged: the run can go on, and a cache left with an older id is rebuilt at a later check.
    for (const auto& share : transaction->getCloudCaches()) {
        try {
            share.second->setLastStartedSnapshot(snapshot);
        } catch (const Exception& e) {
            DlogFunc(DLOG_ERROR, "setLastStartedSnapshot: failed with exception %s\n", e.what());
        }
    }
    BACKUP_TRACE("StartSnapshotTransaction: Transaction id is %s\n", snapshot.c_str());
    transaction->setSnapshotId(snapshot);
    reply.close();
    KOLP_TRACE("RESP END - Start Snapshot\n");
    // The result is ignored, so a stop request made at this point takes effect only at a later
    // check.
    if (callback) callback->updateTotal("Creating cloud files index", 0, 0, kStatusCreatingSnapshot);
    BACKUP_TRACE("Create cloudfiles table indexes if not exists\n");
    // Indexes come after the rebuild has filled the tables. Failing to create them does not fail
    // the snapshot.
    for (const auto& share : transaction->getCloudCaches()) {
        try {
            share.second->createIndexes(true);
        } catch (const Exception& e) {
            DlogFunc(DLOG_ERROR, "Create cloudfiles indexes: failed with exception %s\n", e.what());
        }
    }
    BACKUP_TRACE("Finish create cloudfiles table indexes if not exists\n");
    return 0;
}

int CloudFS::checkCache(CloudFolder* folder, CloudTransactionIface* transaction, SyncProgCallback* callback) {
    try {
        // The request for the current snapshot sits inside the try as well, so a refusal of that
        // request is translated too.
        return checkCache(folder, transaction, callback, GetCurrentSnapshot(folder));
    } catch (const MsgException& e) {
        // Only codes that refuse the whole run become permanent; other portal errors pass through
        // unchanged.
        if (!refusesRun(e.getCode())) throw;
        throw PortalRefusal(e);
    }
}

int CloudFS::checkCache(CloudFolder* folder, CloudTransactionIface* transaction, SyncProgCallback* callback,
                        std::string snapshot) {
    // Held for the whole check and rebuild, so two runs cannot clear and refill caches at once.
    // The mutex is not recursive: code reached from checkCacheLocked() must not call checkCache().
    std::lock_guard<std::mutex> lock(mCacheMutex);
    return checkCacheLocked(folder, transaction, callback, snapshot);
}

int CloudFS::checkCacheLocked(CloudFolder* folder, CloudTransactionIface* transaction, SyncProgCallback* callback,
                              const std::string& snapshot) {
    std::vector<CloudCache*> rebuilt;
    for (const auto& share : transaction->getCloudCaches()) {
        try {
            // An empty cache is rebuilt even when its snapshot id matches.
            if (detectStaleCache(share.second, snapshot) || share.second->isEmpty()) {
                DlogFunc(DLOG_INFO, "checkCache: Cache '%s' should be rebuild\n", share.first.c_str());
                share.second->clear();
                rebuilt.push_back(share.second);
            }
        } catch (const Exception& e) {
            // A cache that throws before it is added to the list is not rebuilt, while the other
            // shares are still checked.
            DlogFunc(DLOG_ERROR, "checkCache: failed with exception %s\n", e.what());
        }
    }
    if (rebuilt.empty()) return 0;
    DlogFunc(DLOG_INFO, "checkCache: done clearing %d cache tables\n", static_cast<int>(rebuilt.size()));
    // The listing request needs share names, whereas the loop above collected caches, so the names
    // are found by matching cache pointers.
    std::vector<std::string> shares;
    for (const std::string& name : transaction->getLocalShareNames()) {
        LocalFS* fs = nullptr;
        CloudCache* cache = nullptr;
        if (!transaction->getLocalFSByCloudName(name, fs, cache)) continue;
        if (std::find(rebuilt.begin(), rebuilt.end(), cache) == rebuilt.end()) continue;
        BACKUP_TRACE("checkCache: Rebuild Cache '%s'. Read share '%s' from cloud\n", name.c_str(), name.c_str());
        shares.push_back(name);
    }
    // buildCache() takes the id by non-const reference; the copy keeps the id stored below equal
    // to the one compared above.
    std::string current = snapshot;
    const int rc = buildCache(folder, transaction, callback, current, shares, {}, true, nullptr, nullptr);
    // A stopped rebuild does not record the id, so a stale cache still counts as stale at the next
    // check.
    if (rc == 0)
        for (CloudCache* cache : rebuilt) cache->setLastStartedSnapshot(snapshot);
    return rc;
}

// Any difference means stale, whichever id is newer; the ids are compared only for equality.
bool CloudFS::detectStaleCache(CloudCache* cache, std::string snapshot) {
    const std::string cached = cache->getLastStartedSnapshot();
    if (cached == snapshot) return false;
    BACKUP_TRACE("Cloud cache is stale. Cache snapshot ID = %s, Cloud snapshot ID = %s\n", cached.c_str(),
                 snapshot.c_str());
    return true;
}

// Opens one transaction per cache; each call needs a matching commitTransaction() on the same
// transaction object.
void CloudFS::beginTransaction(CloudTransactionIface* transaction) {
    for (const auto& share : transaction->getCloudCaches()) share.second->beginTransaction();
}

void CloudFS::commitTransaction(CloudTransactionIface* transaction) {
    for (const auto& share : transaction->getCloudCaches()) share.second->commitTransaction();
}

// Reads the portal's listing and stores each accepted record in the cache of its share. A backup
// takes all listed records with a valid path and a known share. A restore also filters by the
// selection, reports what it cannot place, and may add local file data. Returns 0, or the
// callback's stop code.
int CloudFS::buildCache(CloudFolder* folder, CloudTransactionIface* transaction, SyncProgCallback* callback,
                        std::string& snapshot, const std::vector<std::string>& folderPaths,
                        const std::vector<std::string>& filePaths, bool forBackup, int* failedFiles,
                        const char* restoreTarget) {
    std::string targetShare;
    // Restoring to "Photos/2020" sends all records to the cache of share "Photos", whatever share
    // they came from.
    if (restoreTarget && !forBackup) {
        std::vector<std::string> components;
        StringUtils::tokenize(restoreTarget, components, "/");
        if (!components.empty()) targetShare = components.front();
    }
    if (callback) callback->updateTotal("Analyzing cloud files", 0, 0, kStatusAnalyzing);
    std::unique_ptr<FilesIterator> list(GZipFullList(folder, folderPaths, filePaths, snapshot, true));
    beginTransaction(transaction);
    DataSet selection = forBackup ? DataSet() : transaction->getSelection();
    // If the selection has no children, this stays empty and a restore skips every record.
    DataSet children = selection.element() && selection.isExist("children") ? selection.get("children") : DataSet();
    BuildProgress progress(callback);
    int rc = 0;
    while (rc == 0 && list->nextImpl()) {
        const CloudFile& record = *list->getCloudFile();
        // Comes before any use of the names, since they later become part of a local path and of
        // cache keys.
        if (!CloudUtils::isSafeCloudRecord(record.mPath, record.mName)) {
            DlogFunc(DLOG_ERROR, "buildCache: skipping listed record with an unsafe path '%s' name '%s'\n",
                     record.mPath.c_str(), record.mName.c_str());
            // A listed file that a restore leaves out is one it failed: the
            // user is told, not shown a plain success.
            if (!forBackup) {
                if (callback)
                    callback->fileEnded(transaction->getJob(), record.mName, record.mPath, tDateTime(0),
                                        RS_SYNC_FAILED, "Unsafe name from the portal",
                                        FileSyncStatistics::dummyFileSyncStatistics, false);
                // Counted apart from the callback, so the caller learns of the failure even when
                // nobody is listening.
                if (failedFiles) ++*failedFiles;
            }
            continue;
        }
        std::vector<std::string> components;
        StringUtils::tokenize(record.mPath, components, CLOUD_DIR_SEP);
        // For path "Photos/2020" and name "a.jpg" the share is "Photos", inShare becomes
        // "2020/a.jpg" and fullPath "/Photos/2020/a.jpg". A record with an empty path is the share
        // itself, so its name is the share.
        const std::string share = components.empty() ? record.mName : components.front();
        std::string inShare = record.mName;
        if (components.size() > 1)
            inShare = StringUtils::untokenize(components.begin() + 1, components.end(), CLOUD_DIR_SEP) + "/" +
                      record.mName;
        const std::string fullPath =
            record.mPath.empty() ? "/" + record.mName : "/" + record.mPath + "/" + record.mName;
        if (!forBackup && !(children.element() && isIncluded(children, "", fullPath, false))) continue;
        const std::string shareName = targetShare.empty() ? share : targetShare;
        LocalFS* fs = nullptr;
        CloudCache* cache = nullptr;
        if (!transaction->getLocalFSByCloudName(shareName, fs, cache) || !cache) {
            DlogFunc(DLOG_ERROR, "Failed to find the local share %s\n", shareName.c_str());
            // The record of the share itself has an empty path and is not reported; only the items
            // inside a missing share count as failed.
            if (!forBackup && !record.mPath.empty() && callback) {
                callback->fileEnded(transaction->getJob(), record.mName, record.mPath, tDateTime(0), RS_SYNC_FAILED,
                                    "Share '" + shareName + "' doesn't exist", FileSyncStatistics::dummyFileSyncStatistics,
                                    false);
            }
            if (!forBackup && !record.mPath.empty() && failedFiles) ++*failedFiles;
            continue;
        }
        cache->insertFileCloudData(record.mPath, record.mName, record.mFileInfo.type, record.mAttributes, record.mMd5,
                                   record.mSize);
        // Local data is recorded only for a restore to the original place, where the existing file
        // can be compared with the cloud's.
        if (!forBackup && !restoreTarget && fs) {
            // For the share itself the path inside it is empty, which addresses its root.
            File local(components.empty() ? std::string() : inShare, fs);
            if (local.getInfo().type != FSUtils::NO_INFO) {
                FSUtils::FileInfo info = local.getInfo();
                if (mWithAdditionalAttributes) FSUtils::getFileAllAdditionalAttr(local.getFullFileName().c_str(), info);
                const std::string attributes = CloudUtils::toString(info, local.getFullFileName(), mWithAdditionalAttributes);
                // The key starts with the share name, as in "Photos/2020/a.jpg", to line up with
                // the cloud path and name stored above.
                cache->insertFileLocalData(components.empty() ? share : share + "/" + inShare,
                                           info.type, attributes, CloudUtils::calcMD5MetaData(attributes),
                                           static_cast<long long>(info.size));
            }
        }
        progress.count(record);
        if (progress.stopCheckDue()) rc = callback->getSyncStatus();
        // A stop code already received must not be overwritten by the result of report().
        if (rc == 0 && progress.reportDue()) {
            // Committing in batches keeps each transaction short, and a new one has to be open
            // before the next insert.
            commitTransaction(transaction);
            beginTransaction(transaction);
            rc = progress.report(forBackup);
        }
    }
    // Runs after a stop as well, so the rows inserted so far are kept.
    commitTransaction(transaction);
    if (rc != 0) {
        BACKUP_TRACE("buildCache has been stopped\n");
        return rc;
    }
    // Reports the files counted since the last report. A stop requested here is returned like one
    // from inside the loop.
    return progress.hasUnreported() ? progress.report(forBackup) : 0;
}

// Walks the selection tree and returns the decision of the last matching entry, or the inherited
// one if none matches. With "/Photos" included and its childless entry "2020" excluded,
// "/Photos/2019/x" gives true and "/Photos/2020/x" gives false.
bool CloudFS::isIncluded(DataSet entries, const std::string& prefix, const std::string& path, bool inherited) {
    bool result = inherited;
    for (DataSet::Iterator it = entries.begin(); !it.atEnd(); ++it) {
        DataSet entry = *it;
        const std::string name = entry.isExist("name") ? entry.get("name").value("") : "";
        const std::string full = prefix == "/" ? prefix + name : prefix + "/" + name;
        const bool included = entry.isExist("isIncluded") && entry.get("isIncluded").boolValue(false);
        // The added slash makes the match end at a whole component, so "/Photos" does not cover
        // "/Photos2".
        if (path == full || path.compare(0, full.size() + 1, full + "/") == 0) {
            result = included;
            const char* type = entry.getClass();
            if (type && std::string(type) == "DirEntry" && entry.isExist("children")) {
                // A directory entry with children lets the directory itself through whatever its
                // own flag says; for deeper paths that flag is merely the default handed down.
                result = path == full ? true : isIncluded(entry.get("children"), full, path, included);
            }
        } else if (StringUtils::pattern_match(path, full, true)) {
            // A pattern match can only include; the entry's own flag is not consulted.
            result = true;
        }
    }
    return result;
}

// Works in two passes: it first collects the names of unwanted shares, then deletes them. A stop
// during the listing therefore returns before anything has been deleted. The callback is not asked
// again once deletion starts.
int CloudFS::removeDeletedShares(CloudTransactionIface* transaction, CloudFolder* folder, std::string snapshot,
                                 std::vector<std::string> keptShares, SyncProgCallback* callback) {
    std::vector<std::string> marked;
    {
        std::unique_ptr<FilesIterator> list(GZipFullList(folder, {""}, {}, snapshot, false));
        DataSet selection = transaction->getBackupSets();
        DataSet rules = transaction->getBackupRules();
        BackupSetsHandler* handler = transaction->getBackupSetsHandler();
        unsigned lastCall = rs_uptime_ms();
        while (list->nextImpl()) {
            const std::string& name = list->getCloudFile()->mName;
            const bool kept = name == kDeviceConfigurationShare ||
                              std::find(keptShares.begin(), keptShares.end(), name) != keptShares.end();
            // Both conditions are needed to stay: a share in the kept list is still marked if the
            // backup sets or rules exclude it.
            if (!(handler->shouldBeBackedUp(name, selection, rules) && kept)) marked.push_back(name);
            // At most one progress call in three seconds, which is also the only point where a
            // stop is noticed.
            if (callback && rs_uptime_ms() - lastCall >= 3000) {
                lastCall = rs_uptime_ms();
                const int rc = callback->updateTotal("Read shares list from the portal", 0, 0, kStatusAnalyzing);
                if (rc != 0) {
                    BACKUP_TRACE("removeDeletedShares has been stopped\n");
                    return rc;
                }
            }
        }
    }
    DeleteFilesTransaction deletes(folder, this, nullptr, true, nullptr);
    for (const std::string& share : marked) {
        DlogFunc(DLOG_DEBUG, "Delete share %s from portal\n", share.c_str());
        deletes.checkCloudCache(transaction->getCloudCacheByVolName(share));
        // A share sits at the top level, so its path is empty and its name is the share name.
        deletes.deleteFile("", share);
    }
    // Ends the request after the last share has been added; it is called even when none was
    // marked.
    deletes.closeRequest();
    return 0;
}

// Refreshes the caches against the given snapshot, then lists from them instead of from the
// portal. With no callback nothing can stop the rebuild, so its result is not examined. This
// overload does not turn portal refusals into PortalRefusal.
CloudCacheIterator* CloudFS::GZipListCache(CloudFolder* folder, std::string path, bool recursive,
                                           CloudTransactionIface* transaction, std::string snapshot) {
    checkCache(folder, transaction, nullptr, snapshot);
    return transaction->list(path, recursive);
}
