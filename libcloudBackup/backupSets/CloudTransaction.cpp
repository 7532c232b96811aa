/*
 * Connects the shares of a run with their local folders, work folders and volume caches, and turns
 * cloud paths, whose first component is the share, into file records. The constructors fill the
 * cache map first and then the share map, which points into it; setBackupEnv adds the objects of
 * the run later. list walks the caches one after the other, createCloudFile resolves a path
 * through the share map, and the selection tests work on private copies of the include and exclude
 * trees. The caches are borrowed and must outlive the transaction.
 */
#include "libcloudBackup/backupSets/CloudTransaction.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/File.h"
#include "common/FileInputStream.h"
#include "common/LocalFS.h"
#include "common/Paths.h"
#include "common/SystemLocalFS.h"
#include "common/Uptime.h"
#include "fileSync/CloudFSTrace.h"
#include "fileSync/CloudFile.h"
#include "fileSync/CloudUtils.h"
#include "libcloudBackup/backupSets/BackupMountRecord.h"
#include "libcloudBackup/backupSets/CloudCacheDB.h"
#include "libcloudBackup/backupSets/FilterRule.h"
#include "libcloudBackup/backupSets/SyncHandle.h"

#include <fcntl.h>
#include <strings.h>

#include <ctime>

namespace {

// "a:b/c" becomes "ab/c"; a path of colons only becomes empty, which the caller has to allow for.
std::string withoutColons(const std::string& path) {
    std::string out;
    for (char c : path)
        if (c != ':') out += c;
    return out;
}

}  // namespace

// Runs without a SyncHandle, so iterators from list read their rows without the closed check.
CloudTransaction::CloudTransaction(const TransactionShares& shares, const SelectionTrees& selection,
                                   ManagementStatus* managementStatus, BackupStorageFilesIface* storageFiles,
                                   bool noCloudCache, bool withDeviceConfiguration, const std::string& configFilePath,
                                   bool extendedAttributes, bool noDeletions)
    : CloudTransaction(nullptr, shares, selection, managementStatus, storageFiles, noCloudCache, extendedAttributes,
                       nullptr) {
    mNoDeletions = noDeletions;
    // Has to follow the delegated constructor, which fills the cache map searched here. With
    // noCloudCache that map is empty, and the configuration share is not added.
    if (withDeviceConfiguration) addDeviceConfigurationShare(configFilePath);
}

CloudTransaction::CloudTransaction(SyncHandle* syncHandle, const TransactionShares& shares,
                                   const SelectionTrees& selection, ManagementStatus* managementStatus,
                                   BackupStorageFilesIface* storageFiles, bool noCloudCache, bool extendedAttributes,
                                   CloudFS* cloudFS) {
    // setShareMaps reads mNoCloudCache.
    mNoCloudCache = noCloudCache;
    setShareMaps(shares);
    // A null tree becomes an empty DataSet and any other is cloned, so the caller may change its
    // own trees afterwards.
    mIncludeTree = (selection.include == DataSet::NullDataSet) ? DataSet() : selection.include.clone();
    mExcludeTree = (selection.exclude == DataSet::NullDataSet) ? DataSet() : selection.exclude.clone();
    mSyncHandle = syncHandle;
    mManagementStatus = managementStatus;
    mStorageFiles = storageFiles;
    mExtendedAttributes = extendedAttributes;
    mCloudFS = cloudFS;
}

CloudTransaction::~CloudTransaction() {
    mShares.clear();
    mVolumeCaches.clear();
    clearFileListsResources();
}

// Resolves each share to a local folder, a work folder and a cache. A share whose volume is
// unknown is set aside in mUnresolvedShares and the others go on, so one missing volume doesn't
// stop the run.
void CloudTransaction::setShareMaps(const TransactionShares& shares) {
    mShares.clear();
    // Without caches the map stays empty, and list and getCloudCaches then yield nothing.
    if (!mNoCloudCache && shares.caches)
        for (const auto& entry : *shares.caches) mVolumeCaches.emplace(entry.first, entry.second);

    for (const auto& entry : shares.shares) {
        const std::string& name = entry.first;
        const std::string& path = entry.second.mSharePath;
        const std::string& volume = entry.second.mVolumeName;
        std::string work;
        CloudCacheDB* cache = nullptr;
        if (mNoCloudCache) {
            auto found = shares.volumes.find(volume);
            if (found == shares.volumes.end()) {
                DlogFunc(DLOG_ERROR, "Failed to find volume %s in volumes map", volume.c_str());
                mUnresolvedShares.emplace(name, entry.second);
                continue;
            }
            work = shares.useShareAsWorkDir ? path : found->second + "/.zovra/.workDir/" + path;
        } else {
            cache = getCloudCacheDBByVolName(volume);
            if (!cache) {
                DlogFunc(DLOG_ERROR, "Failed to find volume %s", volume.c_str());
                mUnresolvedShares.emplace(name, entry.second);
                continue;
            }
            if (shares.useShareAsWorkDir) {
                work = path;
            } else {
                // The share's path, less its colons, is repeated below .workDir, which keeps the
                // work files of shares on one volume apart. If nothing is left of the path,
                // .workDir itself is used.
                work = cache->getCloudCachePath() + "/.workDir";
                const std::string bare = withoutColons(path);
                if (!bare.empty()) work += "/" + bare;
            }
        }
        auto share = std::make_unique<LocalFSMapVal>();
        share->mShareFS = std::make_unique<LocalFS>(path, true);
        share->mWorkFS = std::make_unique<LocalFS>(work, true);
        // Null when the run has no caches, so users of a share must test it.
        share->mCloudCache = cache;
        mShares[name] = std::move(share);
    }
}

void CloudTransaction::addDeviceConfigurationShare(const std::string& configFilePath) {
    // Where the configuration's cache lives; its absence only costs the
    // pseudo-share, which the cache lookup below reports.
    FSUtils::mkDir(Paths::get(PathId::DeviceConfigCacheDir).c_str(), 0771, false);
    CloudCacheDB* cache = getCloudCacheDBByVolName(kDeviceConfiguration);
    if (!cache) return;
    auto share = std::make_unique<LocalFSMapVal>();
    share->mShareFS = std::make_unique<SystemLocalFS>(configFilePath);
    share->mWorkFS = std::make_unique<SystemLocalFS>(cache->getCloudCachePath() + "/.workDir/" + configFilePath);
    share->mCloudCache = cache;
    // The share goes under the same name as its cache; isFolderSelected and
    // describeConfigurationRoot recognise it by this key.
    mShares[kDeviceConfiguration] = std::move(share);
}

// Stores the pointers without taking ownership, and replaces the CloudFS that the constructor was
// given.
void CloudTransaction::setBackupEnv(CloudFolder* folder, FileSync* fileSync, CloudFS* cloudFS,
                                    SyncProgCallback* callback) {
    mCloudFolder = folder;
    mFileSync = fileSync;
    mCloudFS = cloudFS;
    mProgressCallback = callback;
}

CloudCacheDB* CloudTransaction::getCloudCacheDBByVolName(const std::string& volume) {
    auto found = mVolumeCaches.find(volume);
    if (found != mVolumeCaches.end()) return found->second;
    DlogFunc(DLOG_ERROR, "getCloudCacheByVolName: CloudCache for vol '%s' wasn't found", volume.c_str());
    return nullptr;
}

CloudCache* CloudTransaction::getCloudCacheByVolName(const std::string& name) { return getCloudCacheDBByVolName(name); }

LocalFSMapVal* CloudTransaction::getLocalFSByCloudName(const std::string& share) {
    auto found = mShares.find(share);
    if (found != mShares.end()) return found->second.get();
    DlogFunc(DLOG_ERROR, "getLocalFSByCloudName: The share '%s' was not found", share.c_str());
    return nullptr;
}

// On false, fs and cache are left untouched. On true, cache can still be null, in a run without
// caches.
bool CloudTransaction::getLocalFSByCloudName(const std::string& name, LocalFS*& fs, CloudCache*& cache) {
    LocalFSMapVal* share = getLocalFSByCloudName(name);
    if (!share) return false;
    fs = share->mShareFS.get();
    cache = share->mCloudCache;
    return true;
}

std::vector<std::pair<std::string, CloudCache*>> CloudTransaction::getCloudCaches() {
    // One entry per cache: callers open and commit a transaction on each.
    std::vector<std::pair<std::string, CloudCache*>> out;
    // Going through mShares instead would repeat a cache for two shares on the same volume.
    for (const auto& entry : mVolumeCaches) out.emplace_back(entry.first, entry.second);
    return out;
}

std::vector<std::string> CloudTransaction::getLocalShareNames() {
    std::vector<std::string> out;
    for (const auto& entry : mShares) out.push_back(entry.first);
    return out;
}

// The caller owns the iterator and must delete it before the transaction goes, since it points to
// the transaction and its cache map.
CloudTransaction::CloudCacheIterator* CloudTransaction::list(const std::string& path, bool recursive) {
    return new CloudCacheIterator(path, recursive, &mVolumeCaches, this);
}

CloudTransaction::CloudCacheIterator::CloudCacheIterator(const std::string& path, bool recursive,
                                                         const CloudCacheMap* caches, CloudTransaction* transaction)
    : mListedPath(path), mRecursive(recursive), mCaches(caches), mTransaction(transaction) {
    // mCurrentVolume stays unset here; nextImplGet makes the same test before it touches it.
    if (!mCaches || mCaches->empty()) return;
    mCurrentVolume = mCaches->begin();
    // The first volume's query starts here, so its failure comes out of list and not out of the
    // first step.
    mCacheRows = mCurrentVolume->second->list(mListedPath, mRecursive);
}

CloudTransaction::CloudCacheIterator::~CloudCacheIterator() = default;

bool CloudTransaction::CloudCacheIterator::nextImpl() {
    SyncHandle* handle = mTransaction ? mTransaction->syncHandle() : nullptr;
    if (!handle) return nextImplGet();
    // Releases the lock on every way out, including the exception that nextImplGet passes on.
    struct ClosedLock {
        SyncHandle* handle;
        ~ClosedLock() { handle->unLockClosed(); }
    };
    handle->lockClosed();
    ClosedLock held{handle};
    // Tested under the same lock that covers the read, so the state can't change between the two
    // for anyone who takes that lock. To the caller a closed handle looks like the end of the
    // listing.
    if (handle->isClosed()) return false;
    return nextImplGet();
}

bool CloudTransaction::CloudCacheIterator::nextImplGet() {
    if (!mCaches || mCaches->empty()) return false;
    try {
        while (true) {
            if (mCacheRows && mCacheRows->nextImpl()) {
                const CloudFile& row = *mCacheRows->getCloudFile();
                // The row belongs to the cache's iterator, which reuses it, so the values are
                // copied into this iterator's own record. That one is reused as well: a caller
                // must copy what it wants to keep beyond the next step. Fields not assigned here,
                // such as mSize and mFullPath, are not filled from the row.
                CloudFile& out = *mFile;
                out.mPath = row.mPath;
                out.mName = row.mName;
                out.mMd5 = row.mMd5;
                out.mAttributes = row.mAttributes;
                out.mFileInfo.type = row.mFileInfo.type;
                out.mFileInfo.size = row.mFileInfo.size;
                out.mFileInfo.writeTime = row.mFileInfo.writeTime;
                out.mFileInfo.mode = row.mFileInfo.mode;
                out.mFileInfo.uid = row.mFileInfo.uid;
                out.mFileInfo.gid = row.mFileInfo.gid;
                return true;
            }
            // The end is tested before the increment, as an iterator must not be moved past it.
            if (mCurrentVolume == mCaches->end() || ++mCurrentVolume == mCaches->end()) return false;
            // The finished volume's rows are released before the next query starts, so no more
            // than one volume's query is held at a time.
            mCacheRows.reset();
            mCacheRows = mCurrentVolume->second->list(mListedPath, mRecursive);
        }
    } catch (const Exception& e) {
        // A failed query must not pass for the end of the listing: a restore
        // would skip the rest of the snapshot without a word.
        DlogFunc(DLOG_ERROR, "nextImplGet: failed with exception %s\n", e.getFullText().c_str());
        throw;
    }
}

std::map<std::string, std::string, case_insensitive_less> CloudTransaction::failedShareScans() const {
    return mFailedShareScans;
}

// The In members go before the File members and mListsFS goes last, so a user is released before
// what it may rely on. Resetting an empty pointer does nothing, so repeated calls do no harm.
void CloudTransaction::clearFileListsResources() {
    mDeleteListIn.reset();
    mCurrentListIn.reset();
    mNextListIn.reset();
    mNewListIn.reset();
    mDeleteListFile.reset();
    mCurrentListFile.reset();
    mNextListFile.reset();
    mNewListFile.reset();
    mListsFS.reset();
}

// Finds the share that holds a local path and follows the selection down to it, one component at a
// time. With root "/vol1/docs/" and path "/vol1/docs/a/b" it matches the share, then "a" with the
// share as parent, then "b" with "a" as parent. A folder also counts as selected when only
// something below it may be.
bool CloudTransaction::isFolderSelected(const std::string& path) {
    for (const auto& share : mShares) {
        if (share.first == kDeviceConfiguration) continue;
        std::string root = share.second->mShareFS->getLocalFSPath();
        while (root.size() > 1 && root.back() == '/') root.pop_back();
        std::string rest;
        if (path == root) {
        } else if (root == "/" && path.size() > 1 && path[0] == '/') {
            // The root "/" needs its own case: the general test would look for a path beginning
            // with "//".
            rest = path.substr(1);
        } else if (path.compare(0, root.size() + 1, root + "/") == 0) {
            // Comparing with the slash included keeps "/vol1/docs2" out of the share "/vol1/docs".
            rest = path.substr(root.size() + 1);
        } else {
            continue;
        }
        BackupSetMatchResult result;
        BackupSetsMatcher::matchShare(share.first, mIncludeTree, mExcludeTree, &result);
        std::vector<std::string> parts;
        StringUtils::tokenize(rest, parts, "/");
        std::string parent = share.first;
        bool selected = result.shouldBackup || result.needToCheckChildren;
        for (const std::string& part : parts) {
            if (!selected) break;
            // Once the children need no check, the parent's decision holds for everything below it
            // and is carried down unchanged.
            if (result.needToCheckChildren) {
                // The matcher reads the parent's matches while it writes the child's result, so it
                // writes to a copy.
                BackupSetMatchResult next = result;
                BackupSetsMatcher::isInBackupSets(part, parent, result.includeMatch, result.excludeMatch, false, &next);
                result = next;
            }
            selected = result.shouldBackup || result.needToCheckChildren;
            parent = part;
        }
        // A refusal is not final: shares can lie inside one another, and a later one may select
        // the same folder.
        if (selected) return true;
    }
    return false;
}

bool CloudTransaction::shouldBeBackedUp(const std::string& path) {
    return mMatcher.shouldBeBackedUp(path, mIncludeTree, mExcludeTree);
}

// Splits a cloud path in two ways: folder and name for the record, share and remainder for the
// local lookup. "/docs/a/b.txt" gives mPath "docs/a", mName "b.txt", share "docs" and relative
// "a/b.txt"; "docs" alone gives an empty mPath and an empty relative. The record's path fields are
// overwritten even when the share is unknown and null comes back.
LocalFSMapVal* CloudTransaction::splitCloudPath(const std::string& cloudPath, CloudFile& record,
                                               std::string& share, std::string& relative) {
    const size_t slash = cloudPath.rfind('/');
    if (slash == std::string::npos) {
        record.mPath.clear();
        record.mName = cloudPath;
    } else {
        record.mPath = cloudPath.substr(0, slash);
        record.mName = cloudPath.substr(slash + 1);
    }
    if (!record.mPath.empty() && record.mPath[0] == '/') record.mPath.erase(0, 1);

    relative.clear();
    if (record.mPath.empty()) {
        share = record.mName;
    } else {
        const size_t first = record.mPath.find('/');
        share = record.mPath.substr(0, first);
        relative = first == std::string::npos ? std::string() : record.mPath.substr(first + 1);
        relative = relative.empty() ? record.mName : relative + "/" + record.mName;
    }
    LocalFSMapVal* local = getLocalFSByCloudName(share);
    if (!local) DlogFunc(DLOG_ERROR, "Failed to find a local share %s", share.c_str());
    // mFullPath gets the folder without the name. The two ids are emptied because the record may
    // still hold those of an earlier file.
    record.mFullPath = record.mPath;
    record.mGuid.clear();
    record.mGvsn.clear();
    return local;
}

// For the share itself relative is empty and the result ends in a slash, as in "/vol1/docs/". With
// that slash lstat describes the folder behind a symbolic link, not the link.
std::string CloudTransaction::localPathOf(const LocalFSMapVal& local, const std::string& relative) {
    const std::string root = local.mShareFS->getLocalFSPath();
    return root.empty() ? relative : root + "/" + relative;
}

// The order matters: the attribute text is built from the file info, extended attributes included,
// and the checksum from that text. It also uses mName, so splitCloudPath has to run first. The
// checksum covers metadata, not content.
void CloudTransaction::describe(CloudFile& record, const FSUtils::FileInfo& info, const std::string& path) {
    record.mFileInfo = info;
    if (mExtendedAttributes) FSUtils::getFileAllAdditionalAttr(path.c_str(), record.mFileInfo);
    record.mAttributes = CloudUtils::toString(record.mFileInfo, record.mName, mExtendedAttributes);
    record.mMd5 = CloudUtils::calcMD5MetaData(record.mAttributes);
    record.mSize = static_cast<long long>(record.mFileInfo.size);
}

// Makes up a directory record for the root of the configuration share, with the present moment as
// write time and no look at the disk. False means that the path is something else and the caller
// must describe it.
bool CloudTransaction::describeConfigurationRoot(CloudFile& record, const std::string& share,
                                                 const std::string& relative) {
    if (share != kDeviceConfiguration || !relative.empty()) return false;
    record.mFileInfo = FSUtils::FileInfo();
    record.mFileInfo.type = FSUtils::DIR_TYPE;
    record.mFileInfo.writeTime = static_cast<int32_t>(rs_calendar_time());
    record.mAttributes = CloudUtils::toString(record.mFileInfo, record.mName, false);
    record.mMd5 = CloudUtils::calcMD5MetaData(record.mAttributes);
    record.mSize = 0;
    return true;
}

// With noStat only the path fields and a zero size are set; file info, attributes and checksum
// keep what the record held before. The configuration root is described in full even then. False
// means an unknown share or a file whose info can't be read.
bool CloudTransaction::createCloudFile(const std::string& cloudPath, CloudFile& record, bool noStat) {
    std::string share, relative;
    LocalFSMapVal* local = splitCloudPath(cloudPath, record, share, relative);
    if (!local) return false;
    if (describeConfigurationRoot(record, share, relative)) return true;
    if (noStat) {
        record.mSize = 0;
        return true;
    }
    const std::string path = localPathOf(*local, relative);
    // The attributes the record carries are read whole below when asked for:
    // the lstat alone gives the rest.
    FSUtils::FileInfo info;
    if (!FSUtils::getFileInfoAt(AT_FDCWD, path, path, info, FSUtils::XATTR_NONE)) return false;
    describe(record, info, path);
    return true;
}

// For callers that already have the file's info, which saves reading it again. It must belong to
// this very path, as nothing compares the two. With extended attributes on, describe still goes to
// the disk for those.
bool CloudTransaction::createCloudFile(const std::string& cloudPath, CloudFile& record,
                                       const FSUtils::FileInfo& listed) {
    std::string share, relative;
    LocalFSMapVal* local = splitCloudPath(cloudPath, record, share, relative);
    if (!local) return false;
    if (!describeConfigurationRoot(record, share, relative)) describe(record, listed, localPathOf(*local, relative));
    return true;
}

void CloudTransaction::createDataSetFile(File* file, const std::string& folderBase, DataSet& record) {
    const std::string& name = file->getName();
    const std::string& folder = file->getRelFolder();
    record.setAttribute("FileName", DataSet(name.c_str()));
    // The folder only, without the file name; a file directly in folderBase has an empty relative
    // folder and gets no trailing slash.
    record.setAttribute("PathName", DataSet((folder.empty() ? folderBase : folderBase + "/" + folder).c_str()));
    const size_t dot = name.rfind('.');
    // The text after the last dot: "a.tar.gz" gives "gz", ".profile" gives "profile", and a name
    // without a dot gives an empty type.
    record.setAttribute("FileType", DataSet(dot == std::string::npos ? "" : name.substr(dot + 1).c_str()));
    // Whole units of 1024 bytes, rounded down: 1023 bytes show as 0 and 2047 as 1.
    record.setAttribute("FileSize", DataSet(static_cast<long long>(file->getInfo().size / 1024)));
    record.setAttribute("LastModified", DataSet(FilterRule::dateText(file->getInfo().writeTime).c_str()));
}
