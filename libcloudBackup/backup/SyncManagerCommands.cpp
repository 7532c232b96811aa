// The "SyncTaskStatus" commands of the task control and the cloud listings
// they answer with.
#include "libcloudBackup/backup/SyncManager.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/tBaseTimeDate.h"
#include "db/CmdResponseIface.h"
#include "db/DB.h"
#include "db/Schema.h"
#include "fileSync/CloudFS.h"
#include "fileSync/CloudFile.h"
#include "fileSync/CloudFilesIterator.h"
#include "libagent/RequestInTask.h"
#include "libcloudBackup/backup/BackupTask.h"
#include "libcloudBackup/backup/SyncModule.h"
#include "libcloudBackup/backupSets/CloudRestoreTask.h"
#include "libcloudBackup/backupSets/RestorePath.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>

namespace {

// Top node of every listing path a client sees. Line paths like "/root/Docs" are built from it and
// cut back to "/Docs" before the storage is asked.
const char* const kRootNode = "/root";
const char* const kSystemShare = "Device Configuration";

// A signed 64-bit decimal number and nothing else.
bool parseSnapshotNumber(const std::string& text, long long& out) {
    if (text.empty()) return false;
    // strtoll reports an out-of-range number only through errno and does not clear it on success,
    // so a value left by an earlier call would reject a good number.
    errno = 0;
    char* end = nullptr;
    out = std::strtoll(text.c_str(), &end, 10);
    // The end pointer must have moved and must stand at the end of the text: "12ab" stops at "a"
    // and is refused. The out value may have been written even when the result is false.
    return errno == 0 && end && *end == '\0' && end != text.c_str();
}

std::string folderTypeText(int ordinal) { return enumString("FolderType", ordinal); }

}  // namespace

// Lists one cloud folder on the request's own thread. The parameters are copied into strings in
// the constructor, so performRequest does not touch the command's data set. The manager is held as
// a plain pointer and must outlive the request.
class SyncManager::RequestListCloudFiles : public RequestInTask {
public:
    RequestListCloudFiles(CmdResponseIface* channel, const std::string& name, SyncManager* manager, DataSet* params)
        : RequestInTask(channel, name), mManager(manager) {
        if (params && *params != DataSet::NullDataSet) {
            mPath = params->getAttributeNoThrow("path").value("");
            DataSet snapshot = params->getAttributeNoThrow("snapshot");
            if (snapshot != DataSet::NullDataSet) mSnapshot = snapshot.value("");
        }
    }

    void performRequest() override {
        try {
            std::string snapshot = mSnapshot;
            // A request without a snapshot, or with an empty one, lists the current snapshot,
            // looked up when the request runs and not when it was made.
            if (snapshot.empty()) snapshot = mManager->mSyncModule->getCurrentSnapshot();
            mResult = mManager->listCloudFiles(mPath, snapshot, false);
            if (mResult == DataSet::NullDataSet)
                DlogFunc(DLOG_ERROR, "listCloudFiles request returned empty data set\n");
        } catch (const Exception& e) {
            // The exception must end here: it becomes the request's failure text instead of
            // leaving the thread's work function.
            setFailure(e.getFullText());
            DlogFunc(DLOG_ERROR, "listCloudFiles request failed with exception: %s\n", e.getFullText().c_str());
        }
    }

private:
    SyncManager* mManager;
    std::string mPath;
    std::string mSnapshot;
};

// Lists the numbered snapshots on the request's own thread. The database is read for the template
// in the constructor, that is by the caller, and performRequest then works only with the template
// and the module.
class SyncManager::RequestListSnapshots : public RequestInTask {
public:
    RequestListSnapshots(CmdResponseIface* channel, const std::string& name, SyncModule* module)
        : RequestInTask(channel, name), mSyncModule(module) {
        mSnapshotTemplate = module->getDB()->get("/defaults/CloudSnapshot", nullptr, false, false);
    }

    void performRequest() override {
        try {
            DataSet list(DataSet::LIST);
            std::vector<std::string> names;
            mSyncModule->listSnapshots(names);
            for (const std::string& name : names) {
                long long id = 0;
                // Names that are no plain number, "current" among them, have no id or time to show
                // and are left out.
                if (name == "current" || !parseSnapshotNumber(name, id)) continue;
                DataSet snapshot = mSnapshotTemplate == DataSet::NullDataSet
                                       ? DataSet(DataSet::OBJ, "CloudSnapshot")
                                       : mSnapshotTemplate.clone();
                snapshot.setAttribute("id", DataSet(id));
                // A snapshot id is its time in milliseconds, while tDateTime takes seconds: id
                // 1700000000000 gives 1700000000.
                snapshot.setAttribute("timestamp", DataSet(tDateTime(static_cast<long>(id / 1000)).strVal(true).c_str()));
                list.add(snapshot);
            }
            mResult = list;
        } catch (const Exception& e) {
            setFailure(e.getFullText());
            DlogFunc(DLOG_ERROR, "listSnapshots request failed with exception: %s\n", e.getFullText().c_str());
        }
    }

private:
    SyncModule* mSyncModule;
    DataSet mSnapshotTemplate;
};

// Adds up the bits 1, 2, 4 and so on while the root s lies nearer to the next power of two than to
// b. Size 1000000 gives s = 1000, and the bits up to 512 make 1023, one below 1024. Size 490000
// gives s = 700, which is nearer to 512 than to 1024, so the sum stops at 256 and the mask is 511.
long long SyncManager::size2mask(long long size) {
    const long long s = static_cast<long long>(std::sqrt(static_cast<double>(size < 0 ? 0 : size)));
    long long mask = 1;
    // Roots 0 to 2, so sizes below 9 and negative ones counted as 0, keep the smallest mask.
    if (s < 3) return mask;
    for (long long b = 2;; b *= 2) {
        // A tie goes to the lower power: s = 6 is 2 away from both 4 and 8, so bit 4 is not added
        // and the mask stays 3.
        if (s - b <= 2 * b - s) break;
        mask += b;
        if (2 * b >= s) break;
    }
    return mask;
}

DataSet SyncManager::cloudFilesList(const std::string& path, const std::string& localPath,
                                    CloudFilesIterator* listing) {
    DataSet list(DataSet::LIST, "name");
    // Path "/" asks for the top node itself, so the answer is one made-up "root" entry and the
    // listing is not read. Path "/root" leaves an empty local path instead and goes on to the real
    // entries below.
    if (localPath == "/") {
        DataSet root(DataSet::OBJ, "FSFolder");
        root.setAttribute("name", DataSet("root"));
        root.setAttribute("type", DataSet(folderTypeText(1).c_str()));
        root.setAttribute("fullpath", DataSet(kRootNode));
        root.setAttribute("hasSubfolders", DataSet(listing != nullptr));
        list.add(root);
        return list;
    }
    // A folder that could not be opened answers an empty list, not the null data set.
    if (!listing) return list;
    // The portal may answer the listed folder's own record beside what it
    // holds; it is no entry of the folder.
    const size_t first = localPath.find_first_not_of('/');
    const size_t last = localPath.find_last_not_of('/');
    // Outer slashes are trimmed to match the form of the relative names: "/Docs/2020/" becomes
    // "Docs/2020". For the top folder the result is empty, and then no entry is taken for the
    // folder's own record.
    const std::string listed = first == std::string::npos ? std::string() : localPath.substr(first, last - first + 1);
    while (listing->nextImpl()) {
        const CloudFile& entry = *listing->getCloudFile();
        // Compared by name alone, so an entry of this name is left out at any depth.
        if (entry.mName == kSystemShare) continue;
        if (!listed.empty() && entry.getRelativeName() == listed) continue;
        DataSet folder(DataSet::OBJ, "FSFolder");
        folder.setAttribute("name", DataSet(entry.mName.c_str()));
        folder.setAttribute("type",
                            DataSet(folderTypeText(entry.mFileInfo.type == FSUtils::DIR_TYPE ? 1 : 3).c_str()));
        // Built from path, which still has its "/root", and not from localPath, so a client can
        // send it back as the path of its next request: "/root" and "Docs" give "/root/Docs".
        folder.setAttribute("fullpath", DataSet((path + "/" + entry.mName).c_str()));
        // Set without a look inside, for files as well, so it does not prove that the entry has
        // children.
        folder.setAttribute("hasSubfolders", DataSet(true));
        folder.setAttribute("size", DataSet(static_cast<long long>(entry.mFileInfo.size)));
        folder.setAttribute("modificationTime",
                            DataSet(tDateTime(static_cast<long>(entry.mFileInfo.writeTime)).strVal(true).c_str()));
        list.add(folder);
    }
    return list;
}

// Cuts the leading "/root" and opens the folder: "/root/Docs" is read as "/Docs", while the
// entries are still named after the full path. The listing is owned here and freed after the
// answer is built.
DataSet SyncManager::listCloudFiles(const std::string& path, const std::string& snapshot, bool) {
    std::string localPath = path;
    if (localPath.compare(0, 5, kRootNode) == 0) localPath.erase(0, 5);
    std::unique_ptr<CloudFilesIterator> listing(mSyncModule->listFiles(snapshot, localPath));
    return cloudFilesList(path, localPath, listing.get());
}

// Turns every failure into the null data set, so a caller can tell it from an application level
// that is merely empty. The reader lambda captures locals by reference, so it may be used only
// within the applicationList call.
DataSet SyncManager::listCloudApplicationList(const std::string& snapshot, const std::string& path) {
    static const char* const kAppFolder = "/Applications";
    try {
        std::unique_ptr<CloudFilesIterator> listing(mSyncModule->listFiles(snapshot, kAppFolder));
        return applicationList(path, listing.get(), [&] {
            return mSyncModule->readFile(std::string(kAppFolder) + "/restore_tree.xml", snapshot);
        });
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "Exception in listCloudApplication %s\n", e.getFullText().c_str());
    } catch (...) {
        DlogFunc(DLOG_ERROR, "General Exception in listCloudApplication\n");
    }
    return DataSet::NullDataSet;
}

DataSet SyncManager::applicationList(const std::string& path, CloudFilesIterator* listing,
                                     const std::function<std::string()>& readTree) {
    // The part of a listing path below "/root/Applications/…" (23 characters).
    static const size_t kPrefixLength = 23;
    while (listing && listing->nextImpl()) {
        const CloudFile& entry = *listing->getCloudFile();
        if (entry.mName != "restore_tree.xml") continue;
        const long long time = entry.mFileInfo.writeTime;
        // The time is kept only with the tree it belongs to, so that a failed
        // read is tried again.
        if (time != mAppTreeTime) {
            // If the read or the parsing throws, neither the tree nor its time changes, and the
            // next call finds the times different again.
            mAppTree = DataSet::fromXML(readTree());
            mAppTreeTime = time;
        }
        break;
    }
    DataSet list(DataSet::LIST, "name");
    DataSet level = mAppTree;
    // The tree's top may be an object, whose "children" are then the first level, or already a
    // list.
    if (level != DataSet::NullDataSet && level.isType(DataSet::OBJ)) level = level.getAttributeNoThrow("children");
    // The length test keeps substr from throwing on a short path; a path of 23 characters or fewer
    // answers the first level.
    const std::string below = path.size() > kPrefixLength ? path.substr(kPrefixLength) : std::string();
    for (const std::string& element : RestorePath::components(below)) {
        if (level == DataSet::NullDataSet || !level.isType(DataSet::LIST)) break;
        for (DataSet::Iterator it = level.begin(); !it.atEnd(); ++it) {
            DataSet candidate = *it;
            if (!candidate.isExist("name") || element != candidate.get("name").value("")) continue;
            DataSet children = candidate.getAttributeNoThrow("children");
            // The named node was found but is a leaf, so the answer is empty and not the list the
            // node stands in.
            if (children == DataSet::NullDataSet) return list;
            // This replaces the list the iterator is walking, so the loop must be left at once;
            // the next path element starts a new walk on the children.
            level = children;
            break;
        }
    }
    // Also the way out while no tree has been read yet: the answer is an empty list.
    if (level == DataSet::NullDataSet || !level.isType(DataSet::LIST)) return list;
    for (DataSet::Iterator it = level.begin(); !it.atEnd(); ++it) {
        DataSet entry = *it;
        const std::string name = entry.isExist("name") ? entry.get("name").value("") : "";
        DataSet folder(DataSet::OBJ, "FSFolder");
        // The display name is optional, and its clone keeps the answer apart from the tree held
        // for later calls.
        DataSet display = entry.getAttributeNoThrow("displayName");
        if (display != DataSet::NullDataSet) folder.setAttribute("displayName", display.clone());
        folder.setAttribute("name", DataSet(name.c_str()));
        folder.setAttribute("type", DataSet(folderTypeText(4).c_str()));
        folder.setAttribute("fullpath", DataSet((std::string(kRootNode) + path + "/" + name).c_str()));
        DataSet children = entry.getAttributeNoThrow("children");
        // Set only for a non-empty list of children; a leaf simply lacks the attribute.
        if (children != DataSet::NullDataSet && children.isType(DataSet::LIST) && !children.isEmptyList())
            folder.setAttribute("hasSubfolders", DataSet(true));
        list.add(folder);
    }
    return list;
}

// The map is keyed by number, so walking it gives numeric order, with 900 before 1000, which
// sorting the texts would reverse. The ids are appended; what out already holds stays.
void SyncManager::listSuccessfulSnapshots(std::vector<std::string>& out) {
    std::map<long long, std::string> byNumber;
    mSyncModule->listSnapshots(byNumber);
    for (const auto& entry : byNumber)
        if (entry.second == "Ok") out.push_back(std::to_string(entry.first));
}

// Runs a command to its end within the call. Commands with nothing to report, and names matched by
// no branch, answer the null data set; refusals are thrown as Exception, which executeOngoing
// turns into an error answer.
DataSet SyncManager::execute(const std::string&, const std::string& command, const std::string&, DataSet* params,
                             NASSession*) {
    const DataSet noParams;
    const DataSet& p = (params && *params != DataSet::NullDataSet) ? *params : noParams;
    if (command == "start") {
        // No task is registered, so there is nothing to run yet. This must be tested before the
        // task is used below.
        if (mTaskId == -1) {
            keepStart();
            return DataSet::NullDataSet;
        }
        if (isTaskRunning()) throw Exception("Cannot start backup: A backup task is already running");
        DlogFunc(DLOG_DEBUG, "Start backup\n");
        mBackupTask->ManualRunTask();
    } else if (command == "cancel") {
        // Without a task the command only leaves the error line and still completes normally, as
        // do pause and resume.
        if (!haveBackupTask()) return DataSet::NullDataSet;
        DlogFunc(DLOG_DEBUG, "Stop backup\n");
        mBackupTask->StopTask();
    } else if (command == "pause") {
        if (!haveBackupTask()) return DataSet::NullDataSet;
        DlogFunc(DLOG_DEBUG, "Pause backup\n");
        mBackupTask->PauseTask();
    } else if (command == "resume") {
        if (!haveBackupTask()) return DataSet::NullDataSet;
        DlogFunc(DLOG_DEBUG, "Resume backup\n");
        mBackupTask->ResumeTask();
    } else if (command == "restorestart") {
        return restoreCommand(p);
    } else if (command == "restorecancel") {
        stopRestore();
    } else if (command == "clearcache") {
        mSyncModule->clearCache();
    } else if (command == "size2mask") {
        // Stays 0 when no size is given, which answers mask 1.
        long long size = 0;
        if (p != DataSet::NullDataSet) p.getOptionalInt64Val("size", size);
        return DataSet(size2mask(size));
    } else if (command == "calcquota") {
        mSyncModule->runCalcQuota();
    } else if (command == "seedingstart") {
        const std::string volume =
            p != DataSet::NullDataSet ? p.getAttributeNoThrow("volumeName").value("") : std::string();
        // Seeding encrypts unless the parameters say otherwise.
        const bool encrypt = p != DataSet::NullDataSet ? p.getBoolValueIfExist("shouldEncrypt", true) : true;
        const std::string target = mSyncModule->seedingVolumePath(volume);
        // An unknown volume is refused here, before any seeding starts.
        if (target.empty()) throw Exception("Failed to get path of volume " + volume);
        mSyncModule->runSeeding(target, encrypt);
    } else if (command == "seedingstop") {
        DlogFunc(DLOG_DEBUG, "Stop seeding\n");
        mSyncModule->stopSeeding();
    } else if (command == "getseedtargetvolumes") {
        return mSyncModule->getSeedingTargetVolumes();
    } else if (command == "resetcloudsync") {
        mSyncModule->resetCloudSync();
    }
    return DataSet::NullDataSet;
}

// Turns the loose parameters into the arguments of startRestore, with a default for each one left
// out. The snapshot is taken from "snapshotID", else from the time in "snapshot", else it is the
// current one.
DataSet SyncManager::restoreCommand(const DataSet& p) {
    const bool have = p != DataSet::NullDataSet;
    const auto field = [&](const char* name) { return have ? p.getAttributeNoThrow(name) : DataSet::NullDataSet; };
    std::string snapshot;
    const DataSet snapshotId = field("snapshotID");
    const DataSet snapshotTime = field("snapshot");
    if (snapshotId != DataSet::NullDataSet) {
        snapshot = snapshotId.value("");
    } else if (snapshotTime != DataSet::NullDataSet) {
        // A time text becomes a snapshot id in milliseconds: 1700000000 seconds give
        // "1700000000000". The widening comes before the multiplication, so the product is
        // computed in 64 bits.
        snapshot = std::to_string(static_cast<long long>(tDateTime(std::string(snapshotTime.value(""))).seconds()) * 1000);
    } else {
        snapshot = mSyncModule->getCurrentSnapshot();
    }
    std::string root = "/";
    const DataSet rootField = field("restoreRootFolder");
    if (rootField != DataSet::NullDataSet) root = rootField.value("/");
    // Drops one leading slash, "/Restore/A" becoming "Restore/A", while "/" alone is kept. It
    // comes before the safety check, so that the check sees the very text handed on.
    if (root != "/" && !root.empty() && root[0] == '/') root.erase(0, 1);
    const DataSet skipField = field("restoreSkipPath");
    const std::string skipPath = skipField != DataSet::NullDataSet ? skipField.value("") : "";
    // Both are joined to local paths: only plain components may pass.
    if (!RestorePath::isSafe(root) || !RestorePath::isSafe(skipPath)) throw Exception("Invalid restore path");
    const DataSet overwriteField = field("overwrite");
    const int overwrite =
        overwriteField != DataSet::NullDataSet ? enumOrdinal("OverwriteMode", overwriteField.value("")) : 0;
    // The chosen files are hung below one "root" entry, so the restore receives a single tree.
    DataSet selection(DataSet::OBJ, "DirEntry");
    selection.setAttribute("name", DataSet("root"));
    selection.setAttribute("children", field("files"));
    const bool xattr = have ? p.getBoolValueIfExist("restoreXAttr", false) : false;
    // A negative ordinal falls back to mode 0, the same as a request without "overwrite".
    return startRestore(snapshot, selection, overwrite < 0 ? 0 : overwrite, root, skipPath, xattr);
}

// Starts the two slow listings as requests that answer later, and runs any other command at once
// through execute. Null is returned when nothing is left running, the response having been
// completed or failed here.
OngoingCommandIface* SyncManager::executeOngoing(const std::string& className, const std::string& command,
                                                 const std::string& path, DataSet* params,
                                                 CmdResponseIface* response, NASSession* session) {
    try {
        if (command == "listCloudFiles")
            return (new RequestListCloudFiles(response, command, this, params))->startRequest();
        if (command == "listSnapshots")
            return (new RequestListSnapshots(response, command, mSyncModule))->startRequest();
        // The command runs before cmdComplete is entered, so one that throws has not completed the
        // response and gets only the error below.
        response->cmdComplete(execute(className, command, path, params, session));
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "SyncManager::executeOngoing failed for %s with exception: %s\n", command.c_str(),
                 e.getFullText().c_str());
        response->cmdError(1, e.getFullText());
    }
    return nullptr;
}
