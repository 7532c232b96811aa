// The sync cache's place, its opening with the index drop an upgrade asks
// for, the recovery copy, its reset, and the folders' knowledge entry
// points.
#include "common/Dlog.h"
#include "common/DurableFile.h"
#include "common/Exception.h"
#include "common/FSUtils.h"
#include "common/PrivateFile.h"
#include "common/FileOutputStream.h"
#include "common/Paths.h"
#include "common/SqliteStatement.h"
#include "common/TarOutputStream.h"
#include "common/Threads.h"
#include "db/DB.h"
#include "libcloudBackup/backup/SyncModuleServices.h"
#include "libcloudBackup/portal/ManagementModule.h"
#include "libcloudBackup/syncCache/SyncCacheAsync.h"
#include "libcloudBackup/syncCache/SyncCacheBase.h"
#include "libcloudBackup/syncCache/SyncCacheDownloadFiles.h"
#include "libcloudBackup/syncCache/SyncCacheInfo.h"
#include "libcloudBackup/syncCache/SyncCacheReader.h"
#include "libcloudBackup/syncCache/SyncCacheUpgrade.h"
#include "libcloudBackup/syncCache/SyncCacheWriter.h"
#include "libcloudBackup/syncEngine/CloudSync.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace {

// Keeps the on-disk sync cache through its life: chooses its folder, opens the writer, the readers
// and the download store over one shared SyncCacheInfo, closes them again, and packs a compressed
// copy for recovery. Opening needs the configuration and the share layout; when the configuration
// asks for an index drop, it starts a background thread instead and leaves the cache closed. A
// reset ends the run, closes the cache and then deletes its file, in that order. The calls at the
// end find a folder by its id and forward to it, logging an id that has no folder.
const char* const RECOVERY_DB_NAME = "cloudSync.db.tgz";
const char* const RECOVERY_DB_FOLDER = "recovery";
const char* const WORK_FOLDER = ".zovra/cloudSync";

bool isPresent(const DataSet& ds) { return ds != DataSet::NullDataSet; }

// A stored boolean; any text but "false" reads as set.
bool flagSet(const DataSet& value) { return isPresent(value) && std::string(value.value("")) != "false"; }

// Owns one connection and closes it on every way out. SQLite usually hands back a handle even when
// the open fails, and that handle has to be closed too, so the destructor tests the pointer and
// not the result of the open.
struct SqliteHandle {
    sqlite3* db = nullptr;
    ~SqliteHandle() {
        if (db) sqlite3_close(db);
    }
};

// A consistent copy of the live cache through SQLite's online backup, which
// takes the committed state (the WAL's pages included) while writers go on.
void copyDatabase(const std::string& from, const std::string& to) {
    SqliteHandle source, target;
    // Read-only, so the backup cannot change the live cache. The error text is taken from the
    // handle of the failed open, which is still held at that point.
    if (sqlite3_open_v2(from.c_str(), &source.db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        throw SqliteException(sqlite3_errcode(source.db), "open " + from, sqlite3_errmsg(source.db));
    // Milliseconds: a step that meets a writer's lock waits up to five seconds before it reports
    // busy.
    sqlite3_busy_timeout(source.db, 5000);
    // Made before SQLite opens the path, so that SQLite finds a file there and does not create one
    // with its own default permissions.
    makePrivateFile(to);
    if (sqlite3_open_v2(to.c_str(), &target.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
        throw SqliteException(sqlite3_errcode(target.db), "open " + to, sqlite3_errmsg(target.db));
    // The destination comes first in this call, and SQLite leaves a failure's code and text on the
    // destination connection; that is why the error below reads from target.
    sqlite3_backup* backup = sqlite3_backup_init(target.db, "main", source.db, "main");
    if (!backup) throw SqliteException(sqlite3_errcode(target.db), "backup " + from, sqlite3_errmsg(target.db));
    // A busy step has already waited out the source's busy timeout for the
    // writer: step again. SQLITE_LOCKED comes only from a source connection
    // that writes, which this read-only one never does.
    int rc;
    // -1 asks for all remaining pages in one step. Success ends the loop with SQLITE_DONE, and so
    // does any error other than busy; the number of busy rounds has no limit.
    do rc = sqlite3_backup_step(backup, -1);
    while (rc == SQLITE_OK || rc == SQLITE_BUSY);
    // Must run whatever the steps returned, as it frees the backup object and its locks; the
    // results are looked at afterwards. When both calls failed, the step's code is the one
    // reported.
    const int finished = sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE || finished != SQLITE_OK)
        throw SqliteException(rc != SQLITE_DONE ? rc : finished, "backup " + from, sqlite3_errmsg(target.db));
    // One file: the copy keeps no write-ahead log of its own.
    SqliteStatement::execute(target.db, "PRAGMA journal_mode=DELETE");
}

// Writes one file as the single entry of a new archive. The entry is announced before its data,
// the data goes through a fixed buffer so that the size of the cache does not matter for memory,
// and a throw leaves a partial archive for the caller to remove.
void packFile(const std::string& file, const std::string& entryName, const std::string& archive) {
    FILE* out = fopen(archive.c_str(), "wb");
    if (!out) throw Exception("cannot create " + archive + ": " + strerror(errno));
    TarOutputStream tar(new FileOutputStream(out), false, true);
    std::string name = entryName;
    std::string path = file;
    if (!tar.writeNewFile(name, path)) throw Exception("cannot add " + file + " to " + archive);
    FILE* in = fopen(file.c_str(), "rb");
    if (!in) throw Exception("cannot read " + file + ": " + strerror(errno));
    // Closes the input on the throwing paths below as well.
    std::unique_ptr<FILE, decltype(&fclose)> input(in, &fclose);
    char buffer[65536];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, in)) > 0) tar.write(buffer, static_cast<int>(got));
    // fread gives 0 both at the end of the file and on an error. Without this test a failed read
    // would pass for the end, and a truncated database would be packed as if whole.
    if (ferror(in)) throw Exception("failed reading " + file);
    tar.finishFile();
    tar.close();
}

}  // namespace

// The first source that yields a place wins: the set cacheRoot, then the platform's fixed path,
// then the volume that holds the share of path. The argument therefore matters in the last case
// alone. With a cacheRoot of /data/ the result is /data/.zovra/cloudSync. An empty result means
// that no volume was found.
std::string CloudSync::getCachePath(const std::string& path) {
    if (!cacheRoot.empty()) return createLocalPathWithSep(cacheRoot) + WORK_FOLDER;
    const std::string fixed = Paths::get(PathId::SyncCacheRoot);
    if (!fixed.empty()) return fixed;
    std::string full, volume;
    if (!syncModule->getShareFullPathAndVol(path, full, volume)) {
        DlogFunc(DLOG_ERROR, "Failed to get work path for %s\n", path.c_str());
        return "";
    }
    return createLocalPathWithSep(volume) + WORK_FOLDER;
}

// Opens the cache if every precondition holds and otherwise returns after logging the reason.
// Nothing is returned or thrown for a failed opening of the database; it shows as a sync error,
// with the cache objects taken down again.
void CloudSync::openCloudSyncDataBase() {
    // cacheReader doubles as the mark of an open cache, so a repeated call does nothing. While the
    // index drop runs, the thread works on the same database and no reader or writer may be opened
    // beside it.
    if (indexUpgradeRunning || cacheReader) return;
    DataSet syncRoot = readConfig("/config/cloudsync/path");
    if (!isPresent(syncRoot)) {
        DlogFunc(DLOG_ERROR, "openCloudSyncDataBase: path is missing from cloudsync configuration\n");
        return;
    }
    if (!isPresent(readConfig("/config/services"))) {
        DlogFunc(DLOG_ERROR, "openCloudSyncDataBase: services configuration is null\n");
        return;
    }
    if (!logicalFSKnown) {
        DlogFunc(DLOG_ERROR, "openCloudSyncDataBase: Shares and volumes are not configured yet\n");
        return;
    }
    std::string full, volume;
    if (!syncModule->getShareFullPathAndVol(syncRoot.value(""), full, volume)) {
        DlogFunc(DLOG_ERROR, "openCloudSyncDataBase: Failed to get volume for cloud sync path %s\n",
                 syncRoot.value(""));
        setSyncError("Volume unavailable", 9);
        return;
    }
    workPath = getCachePath(syncRoot.value(""));
    // The cache holds every synced file's name: root's alone.
    if (FSUtils::getFileType(workPath.c_str()) != FSUtils::DIR_TYPE && !FSUtils::mkDir(workPath.c_str(), 0700, true))
        DlogFunc(DLOG_ERROR, "openCloudSyncDataBase: failed creating %s: %s\n", workPath.c_str(), strerror(errno));
    // An existing info object is pointed at the new folder and not replaced, because the cache
    // objects are built with its raw pointer.
    if (syncCacheInfo)
        syncCacheInfo->reInit(workPath);
    else
        syncCacheInfo = std::make_unique<SyncCacheInfo>(workPath, this);
    // Comes after syncCacheInfo is set up, since the upgrade thread builds its work on it. The
    // return leaves the cache closed; another call has to open it.
    if (flagSet(readConfig("/config/cloudsync/dropIndexOnUpgrade"))) {
        DlogFunc(DLOG_ERROR, "openCloudSyncDataBase: dropIndexOnUpgrade is set\n");
        dropIndexOnUpgrade();
        return;
    }
    DataSet walValue = readConfig("/config/cloudsync/walAutoCheckpoint");
    // -1 tells the writer that the configuration names no value.
    const int walAutoCheckpoint = isPresent(walValue) ? walValue.intValue(-1) : -1;
    try {
        DataSet macValue = readConfig("/config/cloudsync/setMacCloudName");
        const bool setMacCloudName = isPresent(macValue) && macValue.boolValue();
        // The writer is made first: cacheAsync and syncCacheDownloadFiles below both receive its
        // raw pointer.
        cacheWriter = SyncCacheWriter::createSyncCacheWriter(syncCacheInfo.get(), false, walAutoCheckpoint,
                                                             setMacCloudName);
        cacheReader = SyncCacheReader::createSyncCacheReader(syncCacheInfo.get(), false);
        cacheAsync = std::make_unique<SyncCacheAsync>(syncCacheInfo.get(), cacheWriter.get());
        cacheReader2 = SyncCacheReader::createSyncCacheReader(syncCacheInfo.get(), false);
        scanCacheReader = SyncCacheReader::createSyncCacheReader(syncCacheInfo.get(), false);
        {
            // This reader is a static raw pointer shared with the list requests, so it is swapped
            // under their mutex. The old one is deleted by hand and release() hands over the new
            // one.
            std::lock_guard<std::mutex> lock(*fileSyncedListMutex);
            delete RequestGetFileSyncedList::sSyncCacheReader;
            RequestGetFileSyncedList::sSyncCacheReader =
                SyncCacheReader::createSyncCacheReader(syncCacheInfo.get(), false).release();
        }
        syncCacheDownloadFiles =
            SyncCacheDownloadFiles::createSyncCacheDownloadFiles(syncCacheInfo.get(), false, cacheWriter.get());
        createFoldersNameMap();
        rescanFilesIfNeeded();
    } catch (const std::exception& e) {
        DlogFunc(DLOG_ERROR, "openCloudSyncDataBase failed with exception: %s\n", e.what());
        closeAfterFailedOpen();
    } catch (...) {
        DlogFunc(DLOG_ERROR, "openCloudSyncDataBase failed with exception\n");
        closeAfterFailedOpen();
    }
}

// An opening can fail half-way with some objects already made; the close drops those. The error is
// set after it, so that it is the last status this path leaves.
void CloudSync::closeAfterFailedOpen() {
    closeCloudSyncDataBase();
    setSyncError("Open DB failed", 7);
}

// Safe to call twice, as the second call finds the tested pointers empty. It can block: it ends a
// running sync and then waits for the list requests in progress.
void CloudSync::closeCloudSyncDataBase() {
    if (!cacheReader && !cacheWriter && !cacheAsync && !scanCacheReader) return;
    if (running) termSync("close DB was called while sync is still running", false);
    try {
        std::unique_lock<std::mutex> lock(*fileSyncedListMutex);
        // Requests read through the static reader without holding the mutex, so it may go only
        // when no path is registered. The wait releases the mutex, which lets clearRequest take
        // it, remove its path and notify.
        fileSyncedListDone->wait(lock, [] { return RequestGetFileSyncedList::sActiveRequestsPaths.empty(); });
        delete RequestGetFileSyncedList::sSyncCacheReader;
        RequestGetFileSyncedList::sSyncCacheReader = nullptr;
    } catch (const std::exception&) {
        DlogFunc(DLOG_ERROR, "closeCloudSyncDataBase failed with exception\n");
    }
    // Users go before what they use: the download store and cacheAsync hold the writer's raw
    // pointer, so the writer is dropped last.
    syncCacheDownloadFiles.reset();
    scanCacheReader.reset();
    cacheReader2.reset();
    cacheAsync.reset();
    cacheReader.reset();
    cacheWriter.reset();
}

void CloudSync::rescanFilesIfNeeded() {
    // Read afresh at each opening; an absent setting counts as off.
    DataSet populate = readConfig("/config/cloudsync/checkPopulateFolders");
    checkPopulateFolders = isPresent(populate) && populate.boolValue(false);
    if (checkPopulateFolders && !db->setWithTransaction("/config/cloudsync/rescanFilesOnStartup", DataSet(true)))
        DlogFunc(DLOG_ERROR, "rescanFilesIfNeeded: rescanFilesOnStartup was refused\n");
    DataSet rescan = readConfig("/config/cloudsync/rescanFilesOnStartup");
    if (isPresent(rescan) && rescan.boolValue(false))
        DlogFunc(DLOG_DEBUG, "Rescanning all folders (rescanFilesOnStartup was set)\n");
    if (!db->setWithTransaction("/config/cloudsync/rescanFilesOnStartup", DataSet(false)))
        DlogFunc(DLOG_ERROR, "rescanFilesIfNeeded: rescanFilesOnStartup was refused\n");
}

// The running flag is raised before the thread exists, so an opening that comes in between already
// turns back.
void CloudSync::dropIndexOnUpgrade() {
    if (indexUpgradeRunning) return;
    initUpgradeThread();
    try {
        // A new thread inherits its creator's signal mask, so blocking signals around the creation
        // leaves their delivery to other threads.
        SignalsBlockedScope blocked;
        indexUpgradeThread = std::make_unique<boost::thread>([this] { threadDropIndexOnUpgrade(); });
    } catch (...) {
        // A thread that did not start cannot lower the flag itself; left up, it would turn back
        // each later opening.
        indexUpgradeRunning = false;
        throw;
    }
}

// The previous thread is joined before the flag goes up, because lowering that flag is the
// thread's last act: raised earlier, it could be cleared by the old thread while the new one
// works.
void CloudSync::initUpgradeThread() {
    setSyncError("Upgrading cloud sync database", 17);
    joinIndexUpgradeThread();
    indexUpgradeRunning = true;
}

// Blocks until the thread has returned, so it must not be called from the upgrade thread itself.
void CloudSync::joinIndexUpgradeThread() {
    if (!indexUpgradeThread) return;
    if (indexUpgradeThread->joinable()) indexUpgradeThread->join();
    indexUpgradeThread.reset();
}

// Body of the upgrade thread. Both handlers are needed, since an exception that leaves a thread's
// function ends the process.
void CloudSync::threadDropIndexOnUpgrade() {
    try {
        std::unique_ptr<SyncCacheUpgrade> upgrade = SyncCacheUpgrade::createSyncCacheUpgrade(syncCacheInfo.get());
        upgrade->dropIndexOnUpgrade();
        syncStatus = 0;
        // Lowered before the event goes out, so that a receiver which opens the cache in response
        // is not turned back.
        indexUpgradeRunning = false;
        sendSyncStatusEvent();
        indexDropDone = true;
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "threadDropIndexOnUpgrade: Uncaught exception %s\n", e.getFullText().c_str());
    } catch (...) {
        DlogFunc(DLOG_ERROR, "threadDropIndexOnUpgrade: Uncaught exception of unknown type\n");
    }
    indexUpgradeRunning = false;
}

// Empty until an opening has chosen the work folder; createRecoveryDB takes that as nothing to do.
std::string CloudSync::getRecoveryDBPath() const {
    if (workPath.empty()) return "";
    return workPath + "/" + RECOVERY_DB_FOLDER + "/" + RECOVERY_DB_NAME;
}

// Copies the live database, packs the copy beside the target, then moves the archive into place. A
// failure while copying or packing leaves an earlier archive as it was. Failures are logged and
// not passed on, and the temporary copy is removed either way.
void CloudSync::createRecoveryDB() {
    const std::string target = getRecoveryDBPath();
    if (target.empty()) return;
    // Kept so that the status shown during the work gives way to the former one after success and
    // failure alike.
    const int previousStatus = syncStatus;
    setSyncStatus(22);
    const std::string copy = workPath + "/" + RECOVERY_DB_NAME + ".db";
    // Beside the target, so that it takes the target's place in one rename.
    const std::string packed = target + ".partial";
    try {
        ::unlink(copy.c_str());
        copyDatabase(workPath + "/" + SyncCacheInfo::DB_FILE_NAME, copy);
        const std::string folder = workPath + "/" + RECOVERY_DB_FOLDER;
        if (FSUtils::getFileType(folder.c_str()) != FSUtils::DIR_TYPE) {
            if (::mkdir(folder.c_str(), 0700) != 0 || DurableFile::syncFolderOf(folder) != 0)
                throw Exception("cannot create " + folder + ": " + strerror(errno));
        }
        // The entry bears the live cache's file name and not the copy's, so that it unpacks under
        // the name the cache is opened by.
        packFile(copy, SyncCacheInfo::DB_FILE_NAME, packed);
        const DurableFile::Result placed = DurableFile::replace(packed, target);
        if (!placed) throw Exception("failed placing recovery DB file: " + placed.describe());
    } catch (const std::exception& e) {
        DlogFunc(DLOG_ERROR, "createRecoveryDB - failed: %s\n", e.what());
        ::unlink(packed.c_str());
    }
    ::unlink(copy.c_str());
    setSyncStatus(previousStatus);
}

// A path with no cache folder is passed over. When cacheRoot or the fixed path is set, any path
// leads to the same folder.
void CloudSync::deleteSyncCacheFile(const std::string& path) {
    const std::string folder = getCachePath(path);
    if (!folder.empty()) SyncCacheBase::deleteDB(folder);
}

// Resets the cache of the configured path; without one, nothing is closed or deleted.
void CloudSync::resetCloudSyncDB() {
    DataSet config = readConfig("/config/cloudsync");
    DataSet syncRoot = isPresent(config) ? config.getAttributeNoThrow("path") : DataSet::NullDataSet;
    if (isPresent(syncRoot)) resetCloudSyncDB(syncRoot.value(""), "");
}

// The run is ended and the connections are closed before the files go, as SQLite must not have a
// database deleted under an open connection. An empty secondPath means there is no second cache.
void CloudSync::resetCloudSyncDB(const std::string& path, const std::string& secondPath) {
    if (running) termSync("Task finished due to reset cloud sync configuration", false);
    closeCloudSyncDataBase();
    if (!secondPath.empty()) deleteSyncCacheFile(secondPath);
    deleteSyncCacheFile(path);
    // Sync starts again only in mode 1 with a connected session and the service enabled; otherwise
    // the cache stays closed after the reset.
    if (getModeFromDbXML() == 1 && sessionConnected && managementModule && managementModule->isSyncServiceEnabled())
        startCloudSync();
}

namespace {

// The first argument is the calling method's name, so the shared text still tells which entry
// point failed.
const char* const NO_FOLDER_FORMAT = "%s: Failed to find data of folder %lld\n";

}  // namespace

// The shared pointer keeps the folder's data alive for the call, even if the folder leaves the map
// meanwhile.
void CloudSync::updateCloudSyncKnowledgeSuccess(long long folderId, const FileVersion& version, SyncKnowledge& other) {
    std::shared_ptr<FolderData> folder = getFolderData(folderId);
    if (!folder) {
        DlogFunc(DLOG_ERROR, NO_FOLDER_FORMAT, "updateCloudSyncKnowledgeSuccess", folderId);
        return;
    }
    folder->updateCloudSyncKnowledgeSuccess(version, other);
}

// With an unknown folder the failure is logged and recorded nowhere, and the caller is not told.
void CloudSync::updateCloudSyncKnowledgeFailure(long long folderId, ExceptionsTypes::ExceptionType type,
                                                const FileVersion& version) {
    std::shared_ptr<FolderData> folder = getFolderData(folderId);
    if (!folder) {
        DlogFunc(DLOG_ERROR, NO_FOLDER_FORMAT, "updateCloudSyncKnowledgeFailure", folderId);
        return;
    }
    folder->updateCloudSyncKnowledgeFailure(type, version);
}

void CloudSync::updateCloudSyncKnowledgeFailureRange(long long folderId, ExceptionsTypes::ExceptionType type,
                                                     const std::string& device, long long first, long long last) {
    std::shared_ptr<FolderData> folder = getFolderData(folderId);
    if (!folder) {
        DlogFunc(DLOG_ERROR, NO_FOLDER_FORMAT, "updateCloudSyncKnowledgeFailureRange", folderId);
        return;
    }
    folder->updateCloudSyncKnowledgeFailureRange(type, device, first, last);
}

void CloudSync::saveCloudSyncKnowledge(long long folderId, SyncCacheWriter* writer) {
    std::shared_ptr<FolderData> folder = getFolderData(folderId);
    if (!folder) {
        DlogFunc(DLOG_ERROR, NO_FOLDER_FORMAT, "saveCloudSyncKnowledge", folderId);
        return;
    }
    folder->saveCloudSyncKnowledge(writer);
}

// Updates before saving, so that what is written includes this version. One lookup serves both
// steps, which therefore act on the same folder object.
void CloudSync::updateAndSaveCloudSyncKnowledge(long long folderId, const FileVersion& version, SyncKnowledge& other,
                                                SyncCacheWriter* writer) {
    std::shared_ptr<FolderData> folder = getFolderData(folderId);
    if (!folder) {
        DlogFunc(DLOG_ERROR, NO_FOLDER_FORMAT, "updateAndSaveCloudSyncKnowledge", folderId);
        return;
    }
    folder->updateCloudSyncKnowledgeSuccess(version, other);
    folder->saveCloudSyncKnowledge(writer);
}

void CloudSync::setBackupHistory(long long folderId, const DataSet& history) {
    // Held over both the lookup and the change, so that two callers setting a history take turns.
    std::lock_guard<std::mutex> lock(*backupHistoryMutex);
    std::shared_ptr<FolderData> folder = getFolderData(folderId);
    if (!folder) {
        DlogFunc(DLOG_ERROR, NO_FOLDER_FORMAT, "setBackupHistory", folderId);
        return;
    }
    folder->setBackupHistory(history);
}
