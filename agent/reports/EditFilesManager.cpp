/*
 * Keeps local copies of portal files for editing and sends changed copies back. addFile asks for
 * the file's version, then a cached copy is opened or a new one downloaded into its own folder. A
 * background loop watches the root folder and, after a change, compares modification times with
 * the files table; a newer copy goes through a version check, the upload and a second check that
 * refreshes the eTag. Transfers report through static callbacks that find the manager in
 * sInstance, and outcomes go to the agent as events. The entry's lastWrite and numOfUploadTries
 * steer scanning, retrying and cleaning.
 */
#include "agent/reports/EditFilesManager.h"

#include "agent/reports/Downloader.h"
#include "agent/reports/EditFolderFiles.h"
#include "agent/reports/Uploader.h"
#include "common/Dlog.h"
#include "common/FSUtils.h"
#include "common/Uptime.h"
#include "db/DB.h"
#include "libagent/ServerEvent.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <vector>

std::atomic<EditFilesManager*> EditFilesManager::sInstance{nullptr};

namespace {

std::mutex gCreateLock;

// Uptime seconds, used for the loop's deadlines. clean uses rs_calendar_time instead, because it
// compares with file modification times.
long clockNow() { return long(rs_uptime()); }

// "/a/12/x.txt" gives "/a/12", and nameOf gives "x.txt"; a path without a slash comes back whole
// from both.
std::string folderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The editor runs as the user: per-file folders stay writable for it.
bool makeEntryFolder(const std::string& path) {
    // The umask cuts the mode given to mkdir, so chmod sets it again. mkdir also fails on a name
    // that exists, which is how createFileEntryDir finds a free one.
    return mkdir(path.c_str(), 0777) == 0 && chmod(path.c_str(), 0777) == 0;
}

}  // namespace

EditFilesManager* EditFilesManager::createInstnace() {
    // Held over the check and the creation, so two threads calling at once get the same manager
    // instead of starting two loops on one folder.
    std::lock_guard<std::mutex> guard(gCreateLock);
    if (EditFilesManager* existing = sInstance.load()) return existing;
    DlogFunc(DLOG_DEBUG, "Edit File Manager: start\n");
    DataSet workingDir = DB::instance()->get("/status/agent/env/workingDir", nullptr, false, false);
    const char* text = workingDir.value();
    if (!text) throw std::runtime_error("no working folder in /status/agent/env/workingDir");
    auto* manager = new EditFilesManager(std::string(text) + ROOT_FOLDER_NAME);
    // Published before the task starts, since the static callbacks and terminate reach the manager
    // only through sInstance.
    sInstance = manager;
    manager->startTask();
    return manager;
}

EditFilesManager* EditFilesManager::getInstnace() { return sInstance.load(); }

void EditFilesManager::terminate() {
    EditFilesManager* manager = sInstance.load();
    if (!manager) return;
    DlogFunc(DLOG_DEBUG, "Edit File Manager: terminate\n");
    // The path before the flag: once the flag is up the loop may end and
    // delete the manager. The flag before the write, which wakes the loop.
    std::string wake = manager->mRootFolder + "/" + INTERRUPT_FILE_NAME;
    manager->mTerminate = true;
    EditFolderFiles::writeOwnFile(wake, " ");
    unlink(wake.c_str());
}

EditFilesManager::EditFilesManager(const std::string& rootFolder)
    : mWatcher(DirectoryWatcher::createDirectoryWatcher(rootFolder, true)),
      mRootFolder(rootFolder),
      mNextCleanTime(clockNow() + CLEAN_INTERVAL) {}

EditFilesManager::~EditFilesManager() {
    // Pending tries are withdrawn; running ones end without a manager to report to.
    mFilesTable.startIteration();
    for (; mFilesTable.shouldContIteration(); mFilesTable.iterToNext())
        mFilesTable.cancelUpload(mFilesTable.getCurrent());
    mFilesTable.stopIteration();
    mWatcher.reset();
    // From here on the static callbacks find null and drop late results, and createInstnace may
    // build a new manager.
    sInstance = nullptr;
}

bool EditFilesManager::prepareRootFolder() {
    if (mkdir(mRootFolder.c_str(), 0755) == 0) {
        DlogFunc(DLOG_DEBUG, "Edit File Manager: create root folder [%s]\n", mRootFolder.c_str());
        return chmod(mRootFolder.c_str(), 0755) == 0;
    }
    struct stat st;
    // mkdir failed, most often because the folder exists. lstat does not follow a link, so a link
    // in its place is refused, as is a folder owned by another user.
    if (lstat(mRootFolder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        DlogFunc(DLOG_ERROR, "Edit File Manager: %s is not a folder of this process\n", mRootFolder.c_str());
        return false;
    }
    return chmod(mRootFolder.c_str(), 0755) == 0;
}

void EditFilesManager::runAsync() {
    if (!prepareRootFolder()) return;
    // Entries are rebuilt from the folders an earlier run left, then one scan picks up edits made
    // while no manager was running. Scanning first would miss those entries.
    restoreDb();
    scanForChanges();
    mainLoop();
}

void EditFilesManager::restoreDb() {
    DIR* dir = opendir(mRootFolder.c_str());
    if (!dir) return;
    // Names are collected before anything is deleted, so the folder does not change under readdir.
    // Whatever in the root is not a folder with usable metadata is removed, so nothing else should
    // be stored there.
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    for (const std::string& name : names) {
        std::string path = mRootFolder + "/" + name;
        if (!EditFolderFiles::isFolder(path) || !mFilesTable.addEntryFromMetaDataFile(path))
            FSUtils::rm(path.c_str(), true, true);
    }
}

void EditFilesManager::mainLoop() {
    if (!mWatcher->startWatchDir()) {
        DlogFunc(DLOG_ERROR, "Edit File Manager: failed to start main loop\n");
        return;
    }
    // A nonzero mScanTime means a scan is due; zero means none is, and then a timeout is used for
    // cleaning. A change only notes the due time, and the scan waits for a pass that times out, so
    // a burst of writes leads to one scan. With a change at 100, mScanTime is 101; a quiet second
    // later now is 101 and the scan runs. If the clock still reads 100, the loop waits once more.
    while (!mTerminate) {
        int wait = getRemainTimeOfLoop();
        int result = mWatcher->waitForChanges(wait);
        long now = clockNow();
        if (mTerminate) break;
        if (result == DirectoryWatcher::TIMED_OUT) {
            if (mScanTime == 0) {
                DlogFunc(DLOG_DEBUG, "Edit File Manager: timeout occur\n");
                clean();
            } else if (now >= mScanTime) {
                DlogFunc(DLOG_DEBUG, "Edit File Manager: start to scan for changes\n");
                scanForChanges();
                mScanTime = 0;
            }
        } else if (result == DirectoryWatcher::CHANGED) {
            DlogFunc(DLOG_DEBUG, "Edit File Manager: notice for a change\n");
            if (mScanTime == 0) mScanTime = now + 1;
        } else {
            DlogFunc(DLOG_DEBUG, "Edit File Manager: Unexpected wait inturpt reason [%d]\n", result);
        }
        // The root's watch ends when the folder is deleted; starting again picks it up if it is
        // back.
        if (!mWatcher->contWatchDir()) mWatcher->startWatchDir();
    }
    mWatcher->stopWatchDir();
}

// Returns milliseconds until the pending scan or, without one, the next cleaning, and moves
// mNextCleanTime on once it is reached. With mNextCleanTime 1000 and now 990 the result is 10000.
// With now 1005 the wait is CLEAN_INTERVAL minus 5 seconds and mNextCleanTime grows by one
// interval. The floor of one second keeps an overdue deadline from turning the loop into a busy
// one.
int EditFilesManager::getRemainTimeOfLoop() {
    long now = clockNow();
    long t;
    if (mScanTime != 0) {
        t = mScanTime - now;
    } else if (mNextCleanTime > now) {
        t = mNextCleanTime - now;
    } else if (mNextCleanTime == now) {
        mNextCleanTime += CLEAN_INTERVAL;
        t = CLEAN_INTERVAL;
    } else {
        t = mNextCleanTime + CLEAN_INTERVAL - now;
        mNextCleanTime += CLEAN_INTERVAL;
    }
    return int(std::max(t, 1L) * 1000);
}

void EditFilesManager::addFile(const std::string& fileHref, const std::string& folderUid) {
    DlogFunc(DLOG_DEBUG, "Edit File Manager: add new file [%s]\n", fileHref.c_str());
    FileVersionUserData userData;
    userData.requestType = FileVersionUserData::PRE_DOWNLOAD;
    // param depends on the request type: the folder uid for PRE_DOWNLOAD, the local path for
    // PRE_UPLOAD and POST_UPLOAD.
    userData.param = folderUid;
    (new FileVersionRetriever(fileHref, userData, &EditFilesManager::fileVersionCompleteCb))->startTask();
}

void EditFilesManager::handleUserConnStateChange(bool connected) {
    if (!connected) {
        mAvoidScan = true;
        return;
    }
    mAvoidScan = false;
    // Scans that fell due while disconnected were skipped and not queued, so this one catches up
    // on edits made in that time.
    scanForChanges();
}

void EditFilesManager::cancelUploadFile(const std::string& localPath) { mFilesTable.cancelUpload(localPath); }

void EditFilesManager::startDownload(const std::string& fileHref, const std::string& localPath) {
    sendMsgToAgent("startDownload", localPath);
    auto* download = new Downloader(fileHref, localPath, &EditFilesManager::fileDownloadCompleteCb);
    // Set before the task starts, as progress may be reported from its first moments.
    download->mProgressCb = &EditFilesManager::fileTransferProgressCb;
    download->startTask();
}

void EditFilesManager::handlePreDownloadFileVersion(const FileVersionProperties& properties,
                                                    const FileVersionUserData& userData, FileTransferStatus status) {
    const std::string& href = properties.fileHref;
    if (status != FT_SUCCESS) {
        DlogFunc(DLOG_DEBUG, "Edit File Manager: Failed to get the file version of file %s, download failed\n",
                 href.c_str());
        handleDownloadFailed(href, "");
        return;
    }
    std::string path;
    // The match needs both href and eTag. When the portal holds a newer version, the lookup fails
    // and the file gets a second entry in a new folder, leaving the older copy and any edits in it
    // alone.
    if (getFileEntryByHrefAndEtag(href, properties.eTag, path)) {
        mFilesTable.setIsReadOnly(path, properties.isReadOnly);
        if (EditFolderFiles::isRegularFile(path)) {
            DlogFunc(DLOG_DEBUG,
                     "Edit File Manager: Found the file %s with the same version, opening the file from cache\n",
                     path.c_str());
            sendMsgToAgent(properties.isReadOnly ? "viewFile" : "editFile", path);
            return;
        }
        std::string folder = folderOf(path);
        if (!EditFolderFiles::isFolder(folder)) {
            if (!makeEntryFolder(folder)) {
                handleDownloadFailed(href, path);
                return;
            }
            mFilesTable.setFileEtag(path, properties.eTag);
        }
        // The entry exists but its file is gone. Zero marks the copy as not yet downloaded, so
        // neither scanForChanges nor clean touches it until fileDownloadComplete sets a real time.
        mFilesTable.setLastWrite(path, 0);
        DlogFunc(DLOG_DEBUG, "Edit File Manager: Found the file %s with different version, downloading the file\n",
                 path.c_str());
        startDownload(href, path);
        return;
    }
    std::string name = nameOf(href);
    // The last part of the href becomes a local file name, so it has to be a plain one. An empty
    // folder stands for a bad name as well as for a failed creation.
    std::string folder = EditFolderFiles::isPlainName(name) ? createFileEntryDir() : "";
    if (folder.empty() || !mFilesTable.addEntry(name, folder, href, userData.param, properties.eTag,
                                                properties.isReadOnly)) {
        if (!folder.empty()) FSUtils::rm(folder.c_str(), true, true);
        handleDownloadFailed(href, "");
        return;
    }
    path = folder + "/" + name;
    DlogFunc(DLOG_DEBUG, "Edit File Manager: The file %s wasn't found, downloading the file\n", path.c_str());
    startDownload(href, path);
}

void EditFilesManager::fileDownloadComplete(const std::string& localPath, FileTransferStatus status) {
    if (status != FT_SUCCESS || !mFilesTable.isEntryExist(localPath)) {
        // Read before handleDownloadFailed deletes the entry, since the href is known only there.
        // If the entry is already gone, the agent gets an empty filePath.
        std::string href = mFilesTable.isEntryExist(localPath) ? mFilesTable.getServerFilePath(localPath) : "";
        handleDownloadFailed(href, localPath);
        return;
    }
    // The downloaded file's own time is the baseline: a later modification time counts as an edit.
    // A value above zero also opens the entry to scanning.
    mFilesTable.setLastWrite(localPath, EditFolderFiles::modificationTime(localPath));
    mFilesTable.setFileReadOnlyAccordingly(localPath);
    sendMsgToAgent(mFilesTable.getIsReadOnly(localPath) ? "viewFile" : "editFile", localPath);
    DlogFunc(DLOG_DEBUG, "Edit File Manager: send command to tray icon to open the file %s\n", localPath.c_str());
}

void EditFilesManager::handleDownloadFailed(const std::string& fileHref, const std::string& localPath) {
    if (!localPath.empty()) mFilesTable.deleteEntry(localPath);
    sendMsgToAgent("downloadFailed", fileHref);
}

void EditFilesManager::scanForChanges() {
    if (mAvoidScan) {
        DlogFunc(DLOG_DEBUG, "Edit File Manager: avoid scan for changes\n");
        return;
    }
    mFilesTable.startIteration();
    while (mFilesTable.shouldContIteration()) {
        std::string path = mFilesTable.getCurrent();
        FilesTable::FileEntry entry = mFilesTable.getEntry(path);
        if (entry.lastWrite > 0 && !entry.isRefused && entry.lastWrite < EditFolderFiles::modificationTime(path)) {
            // A nonzero count means an upload of an earlier state is under way. It is aborted, not
            // doubled: its completion arrives as FT_ABORTED, which resets the count and starts
            // again with the newer content.
            if (entry.numOfUploadTries != 0) {
                if (entry.fileTransfer) entry.fileTransfer->abort(false);
            } else {
                DlogFunc(DLOG_DEBUG, "Edit File Manager: file %s have been changed, start to upload the file\n",
                         path.c_str());
                preUploadFile(path);
            }
        }
        // A step above may have removed the entry, which moves the cursor on.
        if (mFilesTable.shouldContIteration() && mFilesTable.getCurrent() == path) mFilesTable.iterToNext();
    }
    mFilesTable.stopIteration();
}

// More than a test: when the file is missing it reports the failed upload and deletes the entry,
// so after false the caller must not use the entry.
bool EditFilesManager::isFileExist(const std::string& localPath) {
    if (EditFolderFiles::isRegularFile(localPath)) return true;
    DlogFunc(DLOG_ERROR, "Edit File Manager: file %s is not exist, the file is deleted from files table\n",
             localPath.c_str());
    handleUploadFailed(localPath);
    mFilesTable.deleteEntry(localPath);
    return false;
}

// lastWrite stays as it was, so the edit still counts as unsent: clean keeps the copy, and a later
// scan sees zero tries and starts a new round.
void EditFilesManager::handleUploadFailed(const std::string& localPath) {
    DlogFunc(DLOG_DEBUG, "Edit File Manager: File %s upload failed\n", localPath.c_str());
    // The entry is settled before anyone hears of the failure.
    if (mFilesTable.isEntryExist(localPath)) {
        mFilesTable.setNumOfuploadTries(localPath, 0);
        mFilesTable.setFileTransfer(localPath, nullptr);
    }
    sendMsgToAgent("uploadFailed", localPath);
}

void EditFilesManager::handleAbortedUpload(const std::string& localPath) {
    mFilesTable.setNumOfuploadTries(localPath, 0);
    mFilesTable.setFileTransfer(localPath, nullptr);
    preUploadFile(localPath);
}

// Starts one try, beginning with a version check; failed checks and failed uploads both come back
// here, so they share one count. The first call reads 0, stores 1 and starts at once. After a
// failure it reads 1, stores 2 and waits UPLOAD_RETIES_DELAY_TABLE[1] seconds. When the count read
// has reached MAX_UPLOAD_TRIES, the round ends in handleUploadFailed, which sets it back to 0.
void EditFilesManager::preUploadFile(const std::string& localPath) {
    if (!isFileExist(localPath)) return;
    unsigned tries = mFilesTable.getNumOfuploadTries(localPath);
    if (tries >= MAX_UPLOAD_TRIES) {
        handleUploadFailed(localPath);
        return;
    }
    mFilesTable.setNumOfuploadTries(localPath, tries + 1);
    FileVersionUserData userData;
    userData.requestType = FileVersionUserData::PRE_UPLOAD;
    userData.param = localPath;
    auto* check = new FileVersionRetriever(mFilesTable.getServerFilePath(localPath), userData,
                                           &EditFilesManager::fileVersionCompleteCb);
    // Recorded before the start, so a scan that finds a newer edit can abort this check even while
    // it waits out its delay.
    mFilesTable.setFileTransfer(localPath, check);
    if (tries == 0) {
        check->startTask();
        return;
    }
    // The index runs from 1 to MAX_UPLOAD_TRIES - 1, so the table must cover that range if the
    // limit is raised.
    int delay = UPLOAD_RETIES_DELAY_TABLE[tries];
    DlogFunc(DLOG_DEBUG, "Edit File Manager: File %s upload failed, will retry in %d seconds\n", localPath.c_str(),
             delay);
    check->startTaskWithDelay(delay);
    sendMsgToAgent("uploadWillRetry", localPath);
}

void EditFilesManager::handlePreUploadFileVersion(const FileVersionProperties& properties,
                                                  const FileVersionUserData& userData, FileTransferStatus status) {
    const std::string& path = userData.param;
    // The entry may have been removed while the check ran; then there is nothing left to upload.
    if (!mFilesTable.isEntryExist(path)) return;
    if (status == FT_ABORTED) {
        // An abort is no failed try, so the count goes back to 0 and the next check starts without
        // a delay.
        mFilesTable.setNumOfuploadTries(path, 0);
        mFilesTable.setFileTransfer(path, nullptr);
        preUploadFile(path);
        return;
    }
    if (status != FT_SUCCESS) {
        DlogFunc(DLOG_DEBUG, "Edit File Manager: Failed to get the file version of file %s, upload failed\n",
                 properties.fileHref.c_str());
        preUploadFile(path);
        return;
    }
    // An equal eTag means the portal still has the version this copy was made from, so the upload
    // replaces nothing unseen.
    if (properties.eTag == mFilesTable.getFileEtag(path)) {
        uploadFile(path);
        return;
    }
    DlogFunc(DLOG_DEBUG, "Edit File Manager: The file %s version have been changed, upload conflict file\n",
             properties.fileHref.c_str());
    // The entry goes by the returned path from here on, so the old one must not be used for the
    // upload. An empty result means the change of name failed.
    std::string conflictPath = mFilesTable.setFilePath(path, conflictName(properties.fileHref, rs_calendar_time()));
    if (conflictPath.empty()) {
        handleUploadFailed(path);
        return;
    }
    uploadFile(conflictPath);
}

// Puts the local time before the last extension: "plan.v2.docx" becomes "plan.v2 - Conflict On ",
// the stamp, then ".docx". A name without a dot gets no extension, and if the time can't be
// formatted the stamp is empty. The stamp uses underscores and has no slash, so the result stays a
// single file name.
std::string EditFilesManager::conflictName(const std::string& fileHref, time_t when) {
    std::string name = nameOf(fileHref);
    size_t dot = name.rfind('.');
    std::string extension = dot == std::string::npos ? "" : name.substr(dot);
    std::string base = dot == std::string::npos ? name : name.substr(0, dot);
    char stamp[100] = "";
    struct tm local;
    if (!localtime_r(&when, &local) || strftime(stamp, sizeof stamp, "%Y_%m_%d %H_%M_%S", &local) == 0) stamp[0] = 0;
    return base + " - Conflict On " + stamp + extension;
}

void EditFilesManager::uploadFile(const std::string& localPath) {
    if (!isFileExist(localPath)) return;
    sendMsgToAgent("uploadStart", localPath);
    // Taken before the upload reads the file. If the time is 500 now and the user saves at 520
    // during the transfer, success sets lastWrite to 500, and since 500 < 520 the later edit is
    // still found.
    mFilesTable.setLastWriteCandidate(localPath, EditFolderFiles::modificationTime(localPath));
    auto* upload = new Uploader(localPath, mFilesTable.getServerFilePath(localPath), mFilesTable.getFolderUid(localPath),
                                &EditFilesManager::fileUploadCompleteCb);
    upload->mProgressCb = &EditFilesManager::fileTransferProgressCb;
    mFilesTable.setFileTransfer(localPath, upload);
    upload->startTask();
}

void EditFilesManager::fileUploadComplete(const std::string& localPath, FileTransferStatus status) {
    if (!mFilesTable.isEntryExist(localPath)) {
        // Without an entry this only sends uploadFailed; there is no table state to reset.
        handleUploadFailed(localPath);
        return;
    }
    switch (status) {
    case FT_PERMISSION_DENIED:
        // The edits exist only here: the copy stays, read-only, and is not tried again.
        mFilesTable.setIsReadOnly(localPath, true);
        mFilesTable.setIsRefused(localPath, true);
        mFilesTable.setNumOfuploadTries(localPath, 0);
        mFilesTable.setFileTransfer(localPath, nullptr);
        sendMsgToAgent("uploadPermissionDenied", localPath);
        return;
    case FT_ABORTED:
        mFilesTable.setNumOfuploadTries(localPath, 0);
        mFilesTable.setFileTransfer(localPath, nullptr);
        preUploadFile(localPath);
        return;
    case FT_SUCCESS: {
        sendMsgToAgent("uploadEnd", localPath);
        mFilesTable.setFileTransfer(localPath, nullptr);
        mFilesTable.setNumOfuploadTries(localPath, 0);
        // Only success moves lastWrite forward; on other outcomes the edit stays marked as unsent.
        mFilesTable.acceptLastWriteCandidate(localPath);
        FileVersionUserData userData;
        // The upload gave the file a new version on the portal. Without fetching its eTag, the
        // next edit would fail the comparison in handlePreUploadFileVersion and be treated as a
        // conflict.
        userData.requestType = FileVersionUserData::POST_UPLOAD;
        userData.param = localPath;
        (new FileVersionRetriever(mFilesTable.getServerFilePath(localPath), userData,
                                  &EditFilesManager::fileVersionCompleteCb))
            ->startTask();
        return;
    }
    default:
        // Other failures use up a try: the count is left standing, so preUploadFile retries with a
        // delay or gives up.
        preUploadFile(localPath);
    }
}

void EditFilesManager::handlePostUploadFileVersion(const FileVersionProperties& properties,
                                                   const FileVersionUserData& userData, FileTransferStatus status) {
    if (status == FT_SUCCESS && mFilesTable.isEntryExist(userData.param))
        mFilesTable.setFileEtag(userData.param, properties.eTag);
}

void EditFilesManager::fileTransferProgress(const std::string& localPath, int percent) {
    std::string value = std::to_string(percent);
    sendMsgToAgent("progress", localPath, &value);
}

void EditFilesManager::clean() {
    time_t now = rs_calendar_time();
    mFilesTable.startIteration();
    while (mFilesTable.shouldContIteration()) {
        std::string path = mFilesTable.getCurrent();
        // A copy of the entry. A lastWrite of 0 means the download is not finished, so such an
        // entry is kept whatever its age.
        FilesTable::FileEntry entry = mFilesTable.getEntry(path);
        // Only a copy whose every edit reached the portal goes.
        bool sent = EditFolderFiles::modificationTime(path) <= entry.lastWrite && !entry.isRefused &&
                    entry.numOfUploadTries == 0 && !entry.fileTransfer;
        if (entry.lastWrite != 0 && now >= entry.lastWrite + KEEP_SECONDS && sent)
            mFilesTable.deleteAndIterToNext();
        else
            mFilesTable.iterToNext();
    }
    mFilesTable.stopIteration();
}

// Folders are named by the current second. If two files arrive in second 5000, the first gets
// "5000" and the second finds it taken and gets "5001". After ten taken names, up to "5009", it
// gives up with an empty string.
std::string EditFilesManager::createFileEntryDir() {
    long s = long(rs_calendar_time());
    for (int i = 0; i < 10; ++i) {
        std::string candidate = mRootFolder + "/" + std::to_string(s + i);
        if (makeEntryFolder(candidate)) return candidate;
    }
    return "";
}

bool EditFilesManager::getFileEntryByHrefAndEtag(const std::string& serverFilePath, const std::string& eTag,
                                                 std::string& path) {
    bool found = false;
    mFilesTable.startIteration();
    for (; mFilesTable.shouldContIteration(); mFilesTable.iterToNext()) {
        std::string current = mFilesTable.getCurrent();
        FilesTable::FileEntry entry = mFilesTable.getEntry(current);
        if (entry.serverFilePath == serverFilePath && entry.eTag == eTag) {
            path = current;
            found = true;
            // Leaves by break, not return, so that stopIteration still ends the iteration.
            break;
        }
    }
    mFilesTable.stopIteration();
    return found;
}

void EditFilesManager::sendMsgToAgent(const std::string& event, const std::string& filePath,
                                      const std::string* value) {
    // filePath holds the local path, except for downloadFailed, where it is the portal href. value
    // is added only when given, as for progress.
    DataSet params(DataSet::OBJ);
    params.setAttribute("filePath", DataSet(filePath.c_str()));
    if (value) params.setAttribute("value", DataSet(value->c_str()));
    ServerEvent(event).raiseEvent(params);
}

void EditFilesManager::fileVersionComplete(const FileVersionProperties& properties,
                                           const FileVersionUserData& userData, FileTransferStatus status) {
    switch (userData.requestType) {
    case FileVersionUserData::PRE_DOWNLOAD: handlePreDownloadFileVersion(properties, userData, status); break;
    case FileVersionUserData::PRE_UPLOAD: handlePreUploadFileVersion(properties, userData, status); break;
    case FileVersionUserData::POST_UPLOAD: handlePostUploadFileVersion(properties, userData, status); break;
    default: break;
    }
}

void EditFilesManager::fileDownloadCompleteCb(const std::string& localPath, FileTransferStatus status) {
    // The pointer is loaded once and tested, so a download that ends after the manager is gone is
    // dropped silently; the other callbacks work the same way.
    if (EditFilesManager* manager = sInstance.load()) manager->fileDownloadComplete(localPath, status);
}

void EditFilesManager::fileUploadCompleteCb(const std::string& localPath, FileTransferStatus status) {
    if (EditFilesManager* manager = sInstance.load()) manager->fileUploadComplete(localPath, status);
}

void EditFilesManager::fileVersionCompleteCb(const FileVersionProperties& properties,
                                             const FileVersionUserData& userData, FileTransferStatus status) {
    if (EditFilesManager* manager = sInstance.load()) manager->fileVersionComplete(properties, userData, status);
}

void EditFilesManager::fileTransferProgressCb(const std::string& localPath, int percent) {
    if (EditFilesManager* manager = sInstance.load()) manager->fileTransferProgress(localPath, percent);
}
