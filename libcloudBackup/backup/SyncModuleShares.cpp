// The module's shares and volumes: the maps the logical file system
// reports, the backup sets kept in line with them, name look-ups, the
// unavailable shares of a run and paths turned into selection trees.
#include "libcloudBackup/backup/SyncModule.h"

#include "common/Dlog.h"
#include "common/StringUtils.h"
#include "db/DB.h"
#include "libcloudBackup/backup/ModuleSyncEngine.h"
#include "libcloudBackup/logicalFS/BackupFSHelper.h"

#include <algorithm>
#include <utility>

namespace {

// Holds the module's picture of shares and volumes and carries changes in it over to the engine
// and the stored backup sets. updateLogicalFileSystem replaces the live maps, passes them to the
// engine, and then renames, moves or drops the share entries of the include and exclude sets. A
// second set of maps serves the backup and is filled by updateBackupMaps or copyBackupMaps.
// mShareMapLock guards both sets. The remaining code reports shares a run could not reach and
// turns paths into trees of the same entry form as the backup sets.
const int kDefaultMaxChunksInMemoryKB = 1048576;

void traceBackup(const char* format, const std::string& a, const std::string& b = std::string()) {
    if (gDLevel & DBG_BACKUP) DlogFunc(DLOG_DEBUG, format, a.c_str(), b.c_str());
}

// A member of an object, or null when the object or the member is absent.
DataSet memberOf(const DataSet& object, const char* name) {
    if (object == DataSet::NullDataSet || !object.isType(DataSet::OBJ)) return DataSet::NullDataSet;
    return object.getAttributeNoThrow(name);
}

std::string textOf(const DataSet& object, const char* name) {
    DataSet value = memberOf(object, name);
    return value == DataSet::NullDataSet ? std::string() : std::string(value.value(""));
}

// A new entry starts as not included. Callers set the flag on the deepest entry alone, so the
// folders on the way to it are not selected themselves.
DataSet newDirEntry(const std::string& name) {
    DataSet entry(DataSet::OBJ, "DirEntry");
    entry.setAttribute("name", DataSet(name.c_str()));
    entry.setAttribute("isIncluded", DataSet(false));
    entry.setAttribute("children", DataSet(DataSet::LIST, "name", nullptr, true));
    return entry;
}

// Adds an entry like newDirEntry below parent; the added entry.
DataSet addChildEntry(DataSet parent, const std::string& name) {
    DataSet children = parent.get("children");
    // Gives back the entry as stored in the list, so that the caller can go on building below it.
    return children.get(children.add(newDirEntry(name)));
}

// The progress record of one failed share, and the share added to the list.
void reportFailedShare(SyncProgCallback* progress, const std::string& syncId, const std::string& share,
                       const std::string& message, std::string& list) {
    if (progress)
        progress->fileEnded(syncId, share, "", tDateTime(0), RS_SYNC_FAILED, message, FileSyncStatistics(), false);
    // The list grows as "docs", then "docs,media"; the first name gets no comma.
    if (!list.empty()) list += ",";
    list += share;
}

}  // namespace

void SyncModule::updateLogicalFileSystem(const VolumeMap& volumes, const ShareMap& shares, DataSet shareList,
                                         bool useShareAsWorkDir) {
    std::unique_lock<std::recursive_mutex> lock(mShareMapLock);
    // A volume that has gone restarts the module before the maps are replaced. stop and start run
    // with the lock free, and it is taken again before the maps are touched.
    if (detectFailedVolumes(volumes)) {
        lock.unlock();
        stop("Storage status changed");
        start();
        lock.lock();
    }
    // Must come before mShareIds is cleared: a rename shows only by comparing the old ids with the
    // new list.
    const std::map<std::string, std::string> renames = getChangeNameShares(shareList);
    mUseShareAsWorkDir = useShareAsWorkDir;
    mShareMap = shares;
    mVolumeMap = volumes;
    mShareList.clear();
    mShareIds.clear();
    bool anyShare = false;
    if (shareList != DataSet::NullDataSet) {
        for (DataSet::Iterator it = shareList.begin(); !it.atEnd(); ++it) {
            const std::string name = textOf(*it, "name");
            mShareList.push_back(name);
            // A share without a UUID is not remembered here, so a later change of its name looks
            // like one share removed and another added.
            if (const char* uuid = (*it).getUUIDstr()) mShareIds[uuid] = name;
            anyShare = true;
        }
    }
    mBackupMapsUpdated = true;
    // The engine may stop and join its workers, and the settings' listeners
    // may end a run that waits for this lock: both go with it free.
    lock.unlock();
    if (mCloudSync) mCloudSync->updateLogicalFileSystem(volumes, shares, shareList);

    // No share at all is a logical file system that failed to read, not one
    // whose shares were all removed: stripping every set would make the next
    // backup delete the whole backup.
    if (!anyShare) return;
    DataSet settings = mDB->get(mBackupSettingsPath, nullptr, false, false);
    DataSet policy = memberOf(settings, "backupPolicy");
    if (policy == DataSet::NullDataSet) return;
    // Two separate calls, because in one || expression a change in the include sets would leave
    // the exclude sets out of date.
    const bool includeChanged = updateBackupConfigurationShares(memberOf(policy, "includeSets"), shareList, renames);
    const bool excludeChanged = updateBackupConfigurationShares(memberOf(policy, "excludeSets"), shareList, renames);
    if (includeChanged || excludeChanged) {
        if (!mDB->setWithTransaction(mBackupSettingsPath + "/backupPolicy", policy))
            DlogFunc(DLOG_ERROR, "updateLogicalFileSystem: the backup sets could not be stored\n");
    }
}

// Gives the backup maps contents of their own, apart from the live ones; copyBackupMaps sets them
// back to the live state. Both raise mBackupMapsUpdated.
void SyncModule::updateBackupMaps(const VolumeMap& volumes, const ShareMap& shares, DataSet shareList) {
    std::lock_guard<std::recursive_mutex> lock(mShareMapLock);
    mBackupShareMap = shares;
    mBackupVolumeMap = volumes;
    mBackupShareList.clear();
    if (shareList != DataSet::NullDataSet)
        for (DataSet::Iterator it = shareList.begin(); !it.atEnd(); ++it)
            mBackupShareList.push_back(textOf(*it, "name"));
    mBackupMapsUpdated = true;
}

void SyncModule::copyBackupMaps() {
    std::lock_guard<std::recursive_mutex> lock(mShareMapLock);
    mBackupShareMap = mShareMap;
    mBackupVolumeMap = mVolumeMap;
    mBackupShareList = mShareList;
    mBackupMapsUpdated = true;
}

ShareMap SyncModule::getBackupSharesMap() {
    std::lock_guard<std::recursive_mutex> lock(mShareMapLock);
    // Returned as a copy made under the lock, so the caller can walk it while the map is replaced.
    return mBackupShareMap;
}

VolumeMap SyncModule::getBackupVolumesMap() {
    std::lock_guard<std::recursive_mutex> lock(mShareMapLock);
    return mBackupVolumeMap;
}

// Compares names only: going from A and B to A and C is a failure because B is gone, while an
// added volume or a changed path is not. Before the first report the known map is empty and
// nothing can be missing. Reads mVolumeMap, so the caller must hold mShareMapLock.
bool SyncModule::detectFailedVolumes(const VolumeMap& volumes) {
    for (const auto& volume : mVolumeMap)
        if (volumes.find(volume.first) == volumes.end()) return true;
    return false;
}

// Maps old names to new ones by UUID. If an id known as "docs" is now listed as "papers", the
// result holds "docs" -> "papers". Empty on the first report, when no ids are known yet. The
// caller must hold the lock or otherwise keep mShareIds still.
std::map<std::string, std::string> SyncModule::getChangeNameShares(DataSet shareList) {
    std::map<std::string, std::string> renames;
    if (mShareIds.empty() || shareList == DataSet::NullDataSet) return renames;
    for (DataSet::Iterator it = shareList.begin(); !it.atEnd(); ++it) {
        const char* uuid = (*it).getUUIDstr();
        if (!uuid) continue;
        auto known = mShareIds.find(uuid);
        const std::string name = textOf(*it, "name");
        if (known != mShareIds.end() && known->second != name) renames[known->second] = name;
    }
    return renames;
}

// Edits the sets in place and returns whether anything changed, which tells the caller to store
// the policy. Each top-level entry stands for a share: it is first matched by name, and if it
// survives, checked for being nested in another share.
bool SyncModule::updateBackupConfigurationShares(DataSet sets, DataSet shareList,
                                                 const std::map<std::string, std::string>& renames) {
    if (sets == DataSet::NullDataSet) return false;
    bool anyChanged = false;
    for (DataSet::Iterator set = sets.begin(); !set.atEnd(); ++set) {
        DataSet tree = memberOf(*set, "directoryTree");
        DataSet children = memberOf(tree, "children");
        if (children == DataSet::NullDataSet) continue;
        DataSet newEntries(DataSet::LIST);
        bool changed = false;
        // The loop header does not advance: after a removal the iterator returned by remove is
        // already the next position.
        for (DataSet::Iterator entry = children.begin(); !entry.atEnd();) {
            bool remove = false;
            bool entryChanged = checkShareByName(*entry, shareList, renames, remove);
            // The nested check stands first in the || so that it runs even when the name has just
            // changed. It then reads the new name from the entry.
            if (!remove) entryChanged = checkNestedShare(*entry, shareList, newEntries, remove) || entryChanged;
            if (remove) {
                entry = children.remove(entry);
                changed = true;
                continue;
            }
            changed = changed || entryChanged;
            ++entry;
        }
        if (!changed) continue;
        anyChanged = true;
        // Added only after the loop, so the walk does not visit its own replacements. Entries land
        // in newEntries only when a nested one is removed, so the early continue above cannot lose
        // them.
        for (DataSet::Iterator entry = newEntries.begin(); !entry.atEnd(); ++entry) children.add(*entry);
        // A tree left without entries loses its children member altogether instead of keeping an
        // empty list.
        if (children.isEmptyList()) (*set).get("directoryTree").remove("children");
    }
    return anyChanged;
}

// Returns whether the entry is out of date; remove tells whether it has to go or was renamed in
// place. The present name is looked up first, so a rename counts only when the old name is no
// longer listed.
bool SyncModule::checkShareByName(DataSet entry, DataSet shareList, const std::map<std::string, std::string>& renames,
                                  bool& remove) {
    const std::string name = textOf(entry, "name");
    if (getShareDataSet(shareList, name) != DataSet::NullDataSet) return false;
    auto renamed = renames.find(name);
    if (renamed != renames.end()) {
        traceBackup("updateBackupConfigurationShares: Share name %s was changed. New name %s\n", name, renamed->second);
        entry.setAttribute("name", DataSet(renamed->second.c_str()));
        return true;
    }
    traceBackup("updateBackupConfigurationShares: Share %s not found, removing from backup directories\n", name);
    remove = true;
    return true;
}

// Replaces the entry of a share lying inside another share with one below the parent share. On
// success the old entry is marked for removal. If the parent is not in the share list, the entry
// is kept and the failure logged.
bool SyncModule::checkNestedShare(DataSet entry, DataSet shareList, DataSet newEntries, bool& remove) {
    if (!mFSHelper) return false;
    const std::string name = textOf(entry, "name");
    std::string parent;
    if (!mFSHelper->getIsNestedShare(name, mDB, parent, nullptr)) return false;
    if (updateNestedShareEntry(shareList, entry, getShareDataSet(shareList, name), parent, newEntries)) {
        remove = true;
        return true;
    }
    DlogFunc(DLOG_ERROR, "Share %s is nested. Update to parent share %s failed.\n", name.c_str(), parent.c_str());
    return false;
}

DataSet SyncModule::getShareDataSet(DataSet shareList, const std::string& name) {
    if (shareList == DataSet::NullDataSet) return DataSet::NullDataSet;
    for (DataSet::Iterator it = shareList.begin(); !it.atEnd(); ++it)
        if (textOf(*it, "name") == name) return *it;
    return DataSet::NullDataSet;
}

// Builds the path from the parent share down to the nested one. With the parent at "/vol/data" and
// the nested share at "/vol/data/projects/a", the rest is "/projects/a", and the new entry becomes
// parent, projects, a. The last one takes over the flag and children of the old entry. Returns
// false, with nothing added, when the parent is not listed.
bool SyncModule::updateNestedShareEntry(DataSet shareList, DataSet nestedEntry, DataSet nestedShare,
                                        const std::string& parentName, DataSet newEntries) {
    DataSet parentShare = getShareDataSet(shareList, parentName);
    if (parentShare == DataSet::NullDataSet) return false;
    const std::string parentDirectory = textOf(parentShare, "directory");
    const std::string nestedDirectory = textOf(nestedShare, "directory");
    // The length test keeps substr in range. When the nested directory is not longer, the rest is
    // empty and the parent entry itself takes the flag and children.
    const std::string relative =
        parentDirectory.size() < nestedDirectory.size() ? nestedDirectory.substr(parentDirectory.size()) : "";
    std::vector<std::string> elements;
    StringUtils::tokenize(relative, elements, "/");
    DataSet parentEntry = newEntries.get(newEntries.add(newDirEntry(parentName)));
    DataSet deepest = parentEntry;
    for (const std::string& element : elements)
        if (!element.empty()) deepest = addChildEntry(deepest, element);
    // Only the deepest entry gets the old flag; the ones above keep false, so the rest of the
    // parent share is not selected along with it.
    deepest.setAttribute("isIncluded", DataSet(memberOf(nestedEntry, "isIncluded").boolValue(false)));
    deepest.setAttribute("children", memberOf(nestedEntry, "children"));
    return true;
}

void SyncModule::createSharesMapWithoutNestedShares(const ShareMap& shares, ShareMap& out) {
    for (const auto& share : shares) {
        std::string parent;
        if (mFSHelper && mFSHelper->getIsNestedShare(share.first, mDB, parent, nullptr)) {
            traceBackup("Share %s is nested. Don't add to shares list.\n", share.first);
            continue;
        }
        // insert keeps an entry already present in out under the same name; out is not cleared
        // first.
        out.insert(share);
    }
}

std::string SyncModule::logicalFileSystemGetVolPath(const std::string& volumeName) {
    std::lock_guard<std::recursive_mutex> lock(mShareMapLock);
    auto found = mVolumeMap.find(volumeName);
    // An unknown volume gives an empty path, not an error.
    return found == mVolumeMap.end() ? std::string() : found->second;
}

DataSet SyncModule::logicalFileSystemGetShareInfo(const std::string& shareName) {
    std::lock_guard<std::recursive_mutex> lock(mShareMapLock);
    auto found = mShareMap.find(shareName);
    if (found == mShareMap.end()) return DataSet::NullDataSet;
    DataSet info(DataSet::OBJ);
    info.setAttribute("sharePath", DataSet(found->second.mSharePath.c_str()));
    info.setAttribute("volName", DataSet(found->second.mVolumeName.c_str()));
    return info;
}

// Adds the configured shares missing from the live map to those the caller already found, then
// reports them all. With docs and media configured and only docs in the map, the text becomes
// "Share media was unavailable" and the status RS_SYNC_FAILED_LOCAL_FILE, which getFinalRC turns
// into RC_WARNINGS. With nothing failed, text and status stay as they came in.
void SyncModule::handleFailedShares(std::string& text, ShareMap* failedShares, eRSSyncStatus& status) {
    const std::vector<std::string> configured = getConfiguredShares();
    {
        // The backup thread reads the map the main loop replaces.
        std::lock_guard<std::recursive_mutex> lock(mShareMapLock);
        for (const std::string& name : configured) {
            if (mShareMap.find(name) != mShareMap.end()) continue;
            ShareData missing;
            // The map holds no path or volume for this share, so its name fills both fields.
            missing.mSharePath = name;
            missing.mVolumeName = name;
            failedShares->insert(std::make_pair(name, missing));
        }
    }
    std::string list;
    // The reports go out after the lock is released, so the progress callback does not hold up a
    // change of the maps.
    for (const auto& share : *failedShares) {
        reportFailedShare(getSyncProgCallback(), getSyncId(), share.first,
                          "The share could not be accessed, and was skipped", list);
        status = RS_SYNC_FAILED_LOCAL_FILE;
    }
    if (failedShares->size() == 1)
        text = "Share " + list + " was unavailable";
    else if (failedShares->size() > 1)
        text = "Shares " + list + " were unavailable";
}

// Works like handleFailedShares, but the list comes complete from the caller with an error text
// for each entry. The status is the stronger RS_SYNC_FAILED, for which getFinalRC returns a
// non-zero code.
void SyncModule::handleFailedFSs(std::string& text, std::map<std::string, std::string>* failedFileSystems,
                                 eRSSyncStatus& status) {
    std::string list;
    for (const auto& fileSystem : *failedFileSystems) {
        reportFailedShare(getSyncProgCallback(), getSyncId(), fileSystem.first,
                          "The Share could not be accessed. Error : " + fileSystem.second, list);
        status = RS_SYNC_FAILED;
    }
    if (failedFileSystems->size() == 1)
        text = "Share " + list + " was partially unavailable";
    else if (failedFileSystems->size() > 1)
        text = "Shares " + list + " were partially unavailable";
}

// One entry per path element below a root: "/docs/2020" split at "/" gives root, docs, 2020, and
// only 2020 gets the included flag. Empty elements are skipped. A path without any element sets
// the flag on the root itself.
DataSet SyncModule::pathToDirectoryTree(const std::string& path, const std::string& delimiters, bool included) {
    DataSet root = newDirEntry("root");
    std::vector<std::string> elements;
    StringUtils::tokenize(path, elements, delimiters);
    DataSet last = root;
    for (const std::string& element : elements)
        if (!element.empty()) last = addChildEntry(last, element);
    last.setAttribute("isIncluded", DataSet(included));
    return root;
}

// Builds a tree for each path and merges their children lists, so paths with a common start can
// share it. The root is made anew and is not included, so a flag set on a single tree's root is
// not carried over. Without paths, children is null.
DataSet SyncModule::pathToDirectoryTree(const std::vector<std::string>& paths, const std::string& delimiters,
                                        bool included) {
    DataSet merged = DataSet::NullDataSet;
    for (const std::string& path : paths)
        merged = mergeBackupSets(pathToDirectoryTree(path, delimiters, included).get("children"), merged);
    DataSet root(DataSet::OBJ, "DirEntry");
    root.setAttribute("name", DataSet("root"));
    root.setAttribute("isIncluded", DataSet(false));
    root.setAttribute("children", merged);
    return root;
}

int SyncModule::getMaxChunksInMemoryKB() {
    DataSet settings = mDB->get(mBackupSettingsPath, nullptr, false, false);
    DataSet limit = memberOf(settings, "maxChunksInMemoryKB");
    // The default of 1048576 KB is 1 GB.
    return limit == DataSet::NullDataSet ? kDefaultMaxChunksInMemoryKB : limit.intValue();
}

void SyncModule::clearCertFingetprint() {
    const char* const kUntrusted = "/config/untrustedCertificate";
    DataSet untrusted = mDB->get(kUntrusted, nullptr, false, false);
    if (untrusted != DataSet::NullDataSet) {
        const std::pair<const char*, DataSet> cleared[] = {{"SHA1Fingerprint", DataSet("")},
                                                           {"trustCert", DataSet(false)},
                                                           {"isUntrustedCA", DataSet(false)}};
        // Each field is written in a transaction of its own: a write that returns false is logged
        // and the next field is still tried. Absent fields are skipped, so clearing does not
        // create them.
        for (const auto& field : cleared)
            if (memberOf(untrusted, field.first) != DataSet::NullDataSet &&
                !mDB->setWithTransaction(std::string(kUntrusted) + "/" + field.first, field.second))
                DlogFunc(DLOG_ERROR, "clearCertFingetprint: %s could not be cleared\n", field.first);
    }
    const char* const kServerCertificate = "/config/agent/login/serverCertificate";
    // Read through its parents: a path under a missing object throws.
    const DataSet login = memberOf(mDB->get("/config/agent", nullptr, false, false), "login");
    if (memberOf(login, "serverCertificate") != DataSet::NullDataSet &&
        !mDB->setWithTransaction(kServerCertificate, DataSet("")))
        DlogFunc(DLOG_ERROR, "clearCertFingetprint: %s could not be cleared\n", kServerCertificate);
}

void SyncModule::getCurrentSnapshotName(std::string& name) {
    // Cleared first, so without a storage the caller gets an empty name and not an old one.
    name.clear();
    if (mStorage) mStorage->getSnapshotName(name);
}

// The shares the effective policy backs up: the top-level entries of its
// main include set, in order.
std::vector<std::string> SyncModule::getConfiguredShares() {
    std::vector<std::string> names;
    // Worked out afresh with local rules, so mFilterRules and the main trees stay untouched.
    FilterRulesVec rules;
    DataSet policy = createAllFilterRules(rules);
    DataSet mainSet;
    createMainBackupSet(mainSet, memberOf(policy, "includeSets"));
    DataSet children = memberOf(memberOf(mainSet, "directoryTree"), "children");
    if (children == DataSet::NullDataSet) return names;
    for (DataSet::Iterator entry = children.begin(); !entry.atEnd(); ++entry) names.push_back(textOf(*entry, "name"));
    return names;
}

void SyncModule::setPathConvertor(IPathConvertor* convertor) {
    // The convertor is not remembered when there is no engine, so it has to be set after the
    // engine is created. The same holds for the caching module below.
    if (mCloudSync) mCloudSync->setPathConvertor(convertor);
}

void SyncModule::setCachingModule(ICachingModule* module) {
    if (mCloudSync) mCloudSync->setCachingModule(module);
}
