// The module's side of the backup storage: preparing and releasing the
// volumes a run reads, and the storage's own files folded into the run's
// selection trees.
#include "libcloudBackup/backup/SyncModule.h"

#include "common/Dlog.h"
#include "common/UptimeWait.h"
#include "db/Schema.h"
#include "libcloudBackup/logicalFS/BackupFSHelper.h"

#include <mutex>
#include <string>

namespace {

// Upper bound of a single wait, and so also the pace at which a waiting run reports its status and
// looks at the stop flags.
const unsigned kStoragePollMs = 1000;

// The entry of a "children" list with that name, or null.
DataSet entryNamed(DataSet children, const char* name) {
    for (DataSet::Iterator it = children.begin(); !it.atEnd(); ++it) {
        DataSet entry = *it;
        if (entry.isExist("name") && std::string(entry.get("name").value("")) == name) return entry;
    }
    return DataSet::NullDataSet;
}

// A missing list and a list stored as null look the same to callers. For an included entry, null
// means the whole subtree is chosen.
DataSet childrenOf(const DataSet& entry) {
    return entry.isExist("children") ? entry.get("children") : DataSet::NullDataSet;
}

bool isIncluded(const DataSet& entry) {
    return entry.isExist("isIncluded") && entry.get("isIncluded").boolValue(false);
}

// A set of the storage's files, shaped like the backup policy's sets.
DataSet filterBackupSet(const std::string& name, const std::string& templateDirectory) {
    // The tree starts as the whole root, included and without children; the template directory is
    // what narrows the set to the storage's files.
    DataSet tree(DataSet::OBJ, "DirEntry");
    tree.setAttribute("name", DataSet("root"));
    tree.setAttribute("isIncluded", DataSet(true));
    tree.setAttribute("children", DataSet::NullDataSet);
    tree.setAttribute("displayName", DataSet::NullDataSet);
    DataSet directories(DataSet::LIST);
    directories.add(DataSet(templateDirectory.c_str()));
    DataSet set(DataSet::OBJ, "FilterBackupSet");
    set.setAttribute("name", DataSet(name.c_str()));
    set.setAttribute("isEnabled", DataSet(true));
    set.setAttribute("booleanFunction", DataSet("AND"));
    set.setAttribute("directoryTree", tree);
    set.setAttribute("templateDirectories", directories);
    set.setAttribute("filterRules", DataSet::NullDataSet);
    return set;
}

std::string textOf(const DataSet& entry, const char* name) {
    return entry.isExist(name) ? std::string(entry.get(name).value("")) : std::string();
}

bool flagOf(const DataSet& entry, const char* name) { return entry.isExist(name) && entry.get(name).boolValue(false); }

}  // namespace

// Runs one exchange with the storage: wait for an earlier release, ask for preparation, wait for
// the answer, then fold the storage's files into both trees. The trees stay untouched unless the
// storage became ready.
int SyncModule::createSnapshot(DataSet& includeTree, DataSet& excludeTree, DataSet& applicationSelection,
                               DataSet& externalDBBackup, SyncProgCallback* progress, FilterRulesVec& rules) {
    // An earlier run may have asked for a release that is not answered yet; asking for a new
    // preparation before that would mix up the two answers.
    int status = waitForStorage(State_StorageIfaceClearing, progress);
    if (status != 0) return status;
    // Set before the request, because the answer may arrive while prepareForBackup is still
    // running. Set afterwards, it would overwrite that answer and the wait below would not end by
    // itself.
    mStorageIfaceState = State_PrepareStorage;
    const std::vector<BackupStorageIface::Volume> volumes = snapshotVolumes(includeTree);
    DataSet directoryTree = DataSet(DataSet::OBJ);
    if (applicationSelection != DataSet::NullDataSet && applicationSelection.isType(DataSet::OBJ) &&
        applicationSelection.isExist("directoryTree") &&
        applicationSelection.get("directoryTree") != DataSet::NullDataSet)
        directoryTree = applicationSelection.get("directoryTree");
    mStorage->prepareForBackup(volumes, directoryTree, externalDBBackup, this);
    status = waitForStorage(State_PrepareStorage, progress);
    if (status != 0) {
        // A stopped run gives the storage back. The state changes first, so a late storageReady
        // finds a release under way and leaves it, and the next run waits for the release to
        // finish.
        mStorageIfaceState = State_StorageIfaceClearing;
        mStorage->clearStorage(false);
        return status;
    }
    if (mStorageIfaceState == State_StorageIfaceAborted) {
        std::lock_guard<std::mutex> lock(mStorageAbortLock);
        // An abort fails the run if volumes were asked for or the abort is fatal. With no volumes
        // and a harmless abort the run goes on, without the storage's files.
        return !volumes.empty() || mStorageAbortFatal ? RS_SYNC_FAILED : RS_SYNC_OK;
    }
    DataSet storageFiles = this->storageFiles();
    mergeBackupSetsWithStorageFiles(includeTree, excludeTree, storageFiles, rules, false);
    return RS_SYNC_OK;
}

// Joins the files to add and the files to leave out into one list; each entry's own "include" flag
// tells them apart later. The result is a list even when the storage offers nothing.
DataSet SyncModule::storageFiles() {
    DataSet files(DataSet::LIST);
    if (!mStorage) return files;
    DataSet additional;
    mStorage->getAdditionalFiles(additional);
    DataSet excluded;
    mStorage->getStorageExcludeFiles(excluded);
    if (additional != DataSet::NullDataSet && additional.isType(DataSet::LIST)) files.mergeLists(additional);
    if (excluded != DataSet::NullDataSet && excluded.isType(DataSet::LIST)) files.mergeLists(excluded);
    return files;
}

int SyncModule::mergeBackupSetsWithStorageFiles(DataSet& includeTree, DataSet& excludeTree, DataSet& storageFiles,
                                                FilterRulesVec& rules, bool fromEmptySets) {
    // With nothing to merge, both trees are left as the caller passed them.
    if (storageFiles == DataSet::NullDataSet || !storageFiles.isType(DataSet::LIST) || storageFiles.isEmptyList())
        return 0;
    DataSet storagePolicy(DataSet::OBJ, "BackupPolicy");
    storagePolicy.setAttribute("includeSets", DataSet(DataSet::LIST, "name"));
    storagePolicy.setAttribute("excludeSets", DataSet(DataSet::LIST, "name"));
    // These handles must refer to the lists inside storagePolicy: storageFileSets fills them, and
    // the policy is then merged as a whole.
    DataSet storageIncludes = storagePolicy.get("includeSets");
    DataSet storageExcludes = storagePolicy.get("excludeSets");
    storageFileSets(storageFiles, storageIncludes, storageExcludes);

    // Without backup settings the storage's own sets are all there is.
    DataSet policy = fromEmptySets ? DataSet::NullDataSet : createAllFilterRules(rules);
    if (policy == DataSet::NullDataSet) policy = DataSet(DataSet::OBJ, "BackupPolicy");
    // A list the configuration lacks would take the storage's sets as they
    // are, their trees the whole root: an exclude entry would then leave
    // nothing to back up. Each set gets its tree from its directory.
    for (const char* list : {"includeSets", "excludeSets"})
        if (memberOf(policy, list) == DataSet::NullDataSet) policy.setAttribute(list, DataSet(DataSet::LIST, "name"));
    policy = addBackupPolicyTemplateFilterRules(storagePolicy, &rules, policy);

    DataSet includeSet;
    DataSet excludeSet;
    // The many sets of each list are reduced to one main set, whose directory tree is what the run
    // walks.
    createMainBackupSet(includeSet, memberOf(policy, "includeSets"));
    createMainBackupSet(excludeSet, memberOf(policy, "excludeSets"));
    DataSet mainInclude = includeSet.get("directoryTree");
    // Only when starting from empty sets is the caller's tree still needed, as the settings were
    // not consulted. Otherwise the tree built from the policy replaces it.
    if (fromEmptySets && includeTree != DataSet::NullDataSet) {
        DataSet children = childrenOf(includeTree);
        if (children != DataSet::NullDataSet)
            mainInclude.setAttribute("children", mergeBackupSets(childrenOf(mainInclude), children));
    }
    // Assigned last, since the caller's include tree is still read just above.
    includeTree = mainInclude;
    excludeTree = excludeSet.get("directoryTree");
    return 0;
}

// A storage that never answers would hold the run forever: the module's
// stop-now flag and its closing end the wait as well as the run's stop.
int SyncModule::waitForStorage(int state, SyncProgCallback* progress) {
    // Leaves with 0 as soon as the state differs, whatever it became. Success and abort look alike
    // here, so the caller has to examine the state itself.
    while (mStorageIfaceState == state) {
        if (progress) {
            // Any nonzero status from the callback is the run's own stop and is handed back
            // unchanged. Without a callback only the two flags below can end the wait early.
            const int status = reportStorageStatus(progress);
            if (status != 0) {
                if (gDLevel & DBG_BACKUP) DlogFunc(DLOG_DEBUG, "Process has been stopped\n");
                return status;
            }
        }
        if (mStopNow || isClosedLocked()) {
            if (gDLevel & DBG_BACKUP) DlogFunc(DLOG_DEBUG, "Process has been stopped\n");
            return RS_SYNC_CANCELLED;
        }
        // The condition is checked under the lock that wakeStorageWaiter takes, so an answer given
        // just before the wait ends it at once.
        rs_wait_uptime_on(mStorageAnswerLock, mStorageAnswered, rs_uptime_ms(), kStoragePollMs,
                          [&] { return mStorageIfaceState != state; });
    }
    return 0;
}

// Taking the lock orders the state written before against the waiter's check,
// so no answer falls between its check and its wait.
void SyncModule::wakeStorageWaiter() {
    { std::lock_guard<std::mutex> lock(mStorageAnswerLock); }
    // Callers must have written the new state before this, since a woken waiter checks it
    // immediately.
    mStorageAnswered.notify_all();
}

int SyncModule::reportStorageStatus(SyncProgCallback* progress) {
    std::string text;
    int code = 0;
    DataSet status;
    mStorage->getStatus(text, code, status, 0);
    // Stays 0 when the storage gives no internal status, so the callback receives a defined value
    // either way.
    int internalStatus = 0;
    if (status != DataSet::NullDataSet && status.isType(DataSet::OBJ) && status.isExist("internalStatus") &&
        status.get("internalStatus") != DataSet::NullDataSet)
        internalStatus = enumOrdinal("BgTaskInternalStatus", status.get("internalStatus").value(""));
    return progress->updateTotal(text, 0, 0, internalStatus);
}

bool SyncModule::isClosedLocked() {
    // Takes the lock itself, so callers need not hold it; being recursive, it also admits a thread
    // that already does.
    std::lock_guard<std::recursive_mutex> lock(mClosedLock);
    return mClosed;
}

std::vector<BackupStorageIface::Volume> SyncModule::snapshotVolumes(DataSet includeTree) {
    std::vector<BackupStorageIface::Volume> volumes;
    if (includeTree == DataSet::NullDataSet) return volumes;
    // The share map is read in both branches below, so it stays locked until the list is complete.
    std::lock_guard<std::recursive_mutex> lock(mShareMapLock);
    DataSet children = childrenOf(includeTree);
    // An included root without children means everything is chosen, so every known share
    // contributes its volume.
    if (isIncluded(includeTree) && children == DataSet::NullDataSet) {
        for (const auto& share : mBackupShareMap)
            volumes.push_back({share.second.mVolumeName, share.second.mVolumeName});
        return volumes;
    }
    if (children == DataSet::NullDataSet) return volumes;
    for (DataSet::Iterator it = children.begin(); !it.atEnd(); ++it) {
        DataSet child = *it;
        // A child that is not included but has children still counts, because something below it
        // may be chosen. Only a child with neither is skipped.
        if (!isIncluded(child) && childrenOf(child) == DataSet::NullDataSet) continue;
        const std::string name = textOf(child, "name");
        auto share = mBackupShareMap.find(name);
        // A selected name without a share is logged and passed over, so the remaining volumes are
        // still prepared.
        if (share == mBackupShareMap.end()) {
            DlogFunc(DLOG_ERROR, "The share '%s' was not found\n", name.c_str());
            continue;
        }
        volumes.push_back({share->second.mVolumeName, share->second.mVolumeName});
    }
    return volumes;
}

int SyncModule::deleteSnapshot(bool keep) {
    int ready = State_StorageIfaceReady;
    // Only a ready storage can be released, and the exchange does the check and the change in one
    // step: of two simultaneous calls, one asks for the release and the other returns OK.
    if (!mStorageIfaceState.compare_exchange_strong(ready, State_StorageIfaceClearing)) return RS_SYNC_OK;
    mStorage->clearStorage(keep);
    // Does not wait for the release. An abort is reported only if it arrived by the time
    // clearStorage returned; otherwise the next createSnapshot waits for the answer.
    return mStorageIfaceState == State_StorageIfaceAborted ? RS_SYNC_FAILED : RS_SYNC_OK;
}

// An answer in another state is a fault of the exchange, logged and applied;
// only a release that was asked in the meantime stays asked, so the next
// preparation waits for it instead of finding the storage busy.
void SyncModule::storageReady(const std::string&, const std::vector<BackupStorageIface::Volume>& volumes,
                              bool snapshotError) {
    if (mStorageIfaceState != State_PrepareStorage) {
        DlogFunc(DLOG_ERROR, "Assertion: \"%s\" failed in %s::%s\n", "mStorageIfaceState == State_PrepareStorage",
                 "SyncModule", "storageReady");
        stack_trace();
    }
    // The volume map and the error flag are set before the state turns ready, because a waiting
    // run may use them as soon as it sees the new state.
    if (mFSHelper) mFSHelper->updateStorageMap(volumes);
    mSnapshotError = snapshotError;
    int state = mStorageIfaceState;
    // A failed exchange reloads the current state, so a release asked for between the read and the
    // write is noticed and left in place.
    while (state != State_StorageIfaceClearing &&
           !mStorageIfaceState.compare_exchange_weak(state, State_StorageIfaceReady)) {
    }
    wakeStorageWaiter();
}

void SyncModule::storageAborted(const std::string& message, bool fatal, bool) {
    if (!message.empty()) DlogFunc(DLOG_ERROR, "Operation Failed: %s\n", message.c_str());
    {
        // Reason and severity are stored before the state changes, so a run that sees the abort
        // reads the values belonging to it.
        std::lock_guard<std::mutex> lock(mStorageAbortLock);
        mStorageAbortFatal = fatal;
        mStorageAbortMessage = message;
    }
    mRestoreStoragePrepared = false;
    mStorageIfaceState = State_StorageIfaceAborted;
    wakeStorageWaiter();
}

void SyncModule::storageClear(bool flag, const std::string&) {
    {
        std::lock_guard<std::mutex> lock(mStorageAbortLock);
        // Only the severity is reset; the last abort message stays readable through
        // getStorageAbortMessage.
        mStorageAbortFatal = false;
    }
    mRestoreStoragePrepared = false;
    // The arithmetic depends on the order of the state enumeration: a false flag gives
    // State_StorageIfaceCleared, a true one the state whose value is 2 higher. Inserting a state
    // between them would change the result.
    mStorageIfaceState = State_StorageIfaceCleared + 2 * (flag ? 1 : 0);
    wakeStorageWaiter();
    if (mFSHelper) {
        mFSHelper->snapshotRemoved();
        mFSHelper->updateStorageMap(true);
    }
}

std::string SyncModule::getStorageAbortMessage() {
    // The copy is made under the lock, since storageAborted may replace the text from another
    // thread.
    std::lock_guard<std::mutex> lock(mStorageAbortLock);
    return mStorageAbortMessage;
}

void SyncModule::storageFileSets(DataSet storageFiles, DataSet& includeSets, DataSet& excludeSets) {
    int n = 0;
    for (DataSet::Iterator it = storageFiles.begin(); !it.atEnd(); ++it, ++n) {
        DataSet entry = *it;
        const std::string path = textOf(entry, "path");
        const std::string files = textOf(entry, "files");
        const bool include = flagOf(entry, "include");
        const bool recursive = flagOf(entry, "recursive");
        const bool pattern = files.find('*') != std::string::npos;
        // The entry's position keeps set names distinct within lists keyed by name: entry 3 yields
        // "ApplicationRule3" and, where needed, "ApplicationRuleAdditional3".
        const std::string number = std::to_string(n);
        if (include && recursive != pattern) {
            DataSet additional = filterBackupSet("ApplicationRuleAdditional" + number, path + "/*/" + files);
            (recursive ? includeSets : excludeSets).add(additional);
        }
        DataSet main = filterBackupSet("ApplicationRule" + number, path + "/" + files);
        (include ? includeSets : excludeSets).add(main);
    }
}

DataSet SyncModule::mergeBackupSets(DataSet target, DataSet source) {
    // A null target returns the source list itself, so callers must keep the returned value and
    // not count on the target having been changed.
    if (target == DataSet::NullDataSet) return source;
    if (source == DataSet::NullDataSet) return target;
    for (DataSet::Iterator it = source.begin(); !it.atEnd(); ++it) {
        DataSet entry = *it;
        const std::string name = entry.get("name").value("");
        DataSet existing = entryNamed(target, name.c_str());
        if (existing == DataSet::NullDataSet) {
            // A name the target lacks is taken over with its whole subtree, so no recursion is
            // needed.
            target.add(entry);
            continue;
        }
        if (isIncluded(existing) && childrenOf(existing) != DataSet::NullDataSet) continue;
        if (isIncluded(entry)) {
            existing.setAttribute("isIncluded", DataSet(true));
            // An included source entry without children means the whole folder, so a narrower list
            // in the target is dropped.
            if (childrenOf(entry) == DataSet::NullDataSet) {
                existing.setAttribute("children", DataSet::NullDataSet);
                continue;
            }
        }
        DataSet children = childrenOf(existing);
        DataSet merged = mergeBackupSets(children, childrenOf(entry));
        if (merged != children) existing.setAttribute("children", merged);
    }
    return target;
}
