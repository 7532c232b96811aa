// The upload task's frame and the requests that move or describe single
// files: UploadFile, GetSyncFiles, FileChangeLog and ExceptionsUploaded.
#include "libcloudBackup/syncTransfer/CloudSyncUploadTask.h"

#include "common/BoostThread.h"
#include "common/CaughtFailure.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/FSUtils.h"
#include "common/LocalFS.h"
#include "common/tBaseTimeDate.h"
#include "db/DB.h"
#include "fileSync/CloudFS.h"
#include "fileSync/CloudFile.h"
#include "fileSync/CloudUtils.h"
#include "fileSync/FileSync.h"
#include "fileSync/FileSyncStatistics.h"
#include "fileSync/KolpReceiver.h"
#include "fileSync/KolpSender.h"
#include "fileSync/SyncedMarks.h"
#include "fileSync/TLVInputStream.h"
#include "fileSync/TLVOutputStream.h"
#include "fileSync/TargetFolder.h"
#include "libcloudBackup/runProgress/SyncTaskProgCallback.h"
#include "libcloudBackup/syncCache/SyncCacheBase.h"
#include "libcloudBackup/syncCache/SyncCacheReader.h"
#include "libcloudBackup/syncCache/SyncCacheWriter.h"
#include "libcloudBackup/syncTransfer/CloudSyncFolderStatus.h"
#include "libcloudBackup/syncTransfer/SyncPortalRequest.h"
#include "libcloudBackup/syncTransfer/SyncTransferServices.h"
#include "libcloudBackup/syncTransfer/TransferFolder.h"

#include <boost/shared_ptr.hpp>

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace {

constexpr eSyncDirection kUploadDirection = 1;

// An empty directory is the folder's root, so the result never starts with a separator: "" and
// "a.txt" give "a.txt", while "docs" and "a.txt" give "docs", CLOUD_DIR_SEP and "a.txt".
std::string joinPath(const std::string& dir, const std::string& name) {
    return dir.empty() ? name : dir + CLOUD_DIR_SEP + name;
}

// A file the portal names must lie inside the folder, its name one component.
void refuseOutsideTheFolder(const std::string& dir, const std::string& name) {
    if (!CloudUtils::isSafeCloudRecord(dir, name))
        throw Exception("Refusing the file " + joinPath(dir, name) + ": not a path inside the folder");
}

// Opens the portal's folder-relative directory below the folder's root
// without following a link in any component. Throws Exception for anything
// that would leave the root.
std::unique_ptr<TargetFolder> openBelowRoot(TransferFolder& folder, const std::string& dir, const std::string& name) {
    // The check runs before anything is opened. The name is only checked here: what comes back is
    // the opened directory, and the caller appends the name to its bound path.
    refuseOutsideTheFolder(dir, name);
    return std::make_unique<TargetFolder>(folder.getRealPath(), dir, false);
}

// The portal's "synced" word for an upload, awaited from its start since it
// may come before the commit thread reads the commit's reply; taken back
// unless the upload reached the commit, since the portal sends none for a
// failed one.
class AwaitedWord {
public:
    AwaitedWord(SyncedMarks& marks, long long folderId, const std::string& path, const std::string& name)
        : mMarks(marks), mFolderId(folderId), mPath(path), mName(name) {
        mMarks.awaitWord(folderId, path, name);
    }
    ~AwaitedWord() {
        // Runs on each way out of the upload, an exception from UploadFile included, so only an
        // explicit keep() leaves the word awaited.
        if (!mKept) mMarks.takeWord(mFolderId, mPath, mName);
    }
    // A copy would carry its own mKept, and its destructor could take back a word that the other
    // object had already kept.
    AwaitedWord(const AwaitedWord&) = delete;
    AwaitedWord& operator=(const AwaitedWord&) = delete;
    void keep() { mKept = true; }

private:
    SyncedMarks& mMarks;
    const long long mFolderId;
    // Path and name are copies, so the destructor takes back exactly the key the constructor
    // registered, even if the caller's CloudFile changes in between.
    const std::string mPath;
    const std::string mName;
    bool mKept = false;
};

}  // namespace

// Reached in two ways: from the catch block of handleUploadFileRequest, and from FileSync's
// threads, which get this handler when the portal takes several uploads at once. Codes other than
// the two handled here, such as RESULT_FAILED (1000), leave the cache and the folder's bits
// untouched.
void CloudSyncPortalErrorHandler::updateFolderStatusAfterPortalError(long long folderId, const std::string& path,
                                                                     const std::string& name, int code) {
    // Both are left unset on purpose: each branch below either sets the pair or returns before
    // they are read.
    eFileSyncStatus state;
    uint32_t bit;
    if (code == 1) {
        state = FILE_SYNC_OUT_OF_QUOTA;
        bit = FOLDER_OUT_OF_QUOTA;
    } else if (code == 8) {
        state = FILE_SYNC_REJECTED_BY_POLICY;
        bit = FOLDER_REJECTED_BY_POLICY;
    } else {
        return;
    }
    // The file's state is written whether or not the engine still knows the folder; only the
    // folder bit depends on the lookup.
    writer->updateFileSyncedByName(folderId, path, name, state);
    if (std::shared_ptr<TransferFolder> folder = engine->getTransferFolder(folderId)) folder->addSyncStatus(bit);
}

// The files tag is nested in the folder tag, so it must end first, or the outer tag would close
// around an unfinished inner one. Null tags and tags the sending code has closed already are
// skipped, which makes this a backstop for sections left early, for instance by an exception.
CloudSyncUploadTask::SendFilesListParams::~SendFilesListParams() {
    if (filesTag && !filesTag->isClosed()) filesTag->close();
    filesTag.reset();
    if (folderTag && !folderTag->isClosed()) folderTag->close();
    folderTag.reset();
}

CloudSyncUploadTask::CloudSyncUploadTask(SyncManager* syncManager, SyncModuleServices* module,
                                         SyncTransferServices* engine, CloudFS* cloudFS, SyncCacheWriter* writer,
                                         SyncTaskProgCallback* progress, FileSync* fileSync, bool fixRequested)
    : db(engine->getDB()),
      syncManager(syncManager),
      module(module),
      engine(engine),
      cloudFS(cloudFS),
      progress(progress),
      fileSync(fileSync) {
    // Thrown before any thread is started, which matters because the destructor does not run for
    // an object whose constructor throws.
    if (engine->getTransferFolders().empty())
        throw Exception("Failed to upload files to portal. Folder's data map is empty");
    // The handler and the list limit must be in place before fixFilesAfterStart, since that call
    // may start threads that use this object, and starting the transfer threads hands out the
    // handler's pointer.
    portalErrorHandler = std::make_unique<CloudSyncPortalErrorHandler>(engine, writer);
    uploadListSizeLimit = readUploadListSizeLimit(db);
    fixFilesAfterStart(fixRequested, writer);
}

// A limit the configuration lacks or holds as 0 or less would send no
// changed file ever: sync then runs with the default.
int CloudSyncUploadTask::readUploadListSizeLimit(DB* db) {
    // A missing database, a missing value and an unusable one all end up as 0 below and share one
    // fallback: 250 is returned as 250, while 0, -5 or no value at all gives 1000.
    const DataSet value = db ? db->get("/config/cloudsync/UploadListSizeLimit", nullptr, true, false)
                             : DataSet::NullDataSet;
    const int limit = value == DataSet::NullDataSet ? 0 : value.intValue(0);
    if (limit > 0) return limit;
    DlogFunc(DLOG_ERROR, "UploadListSizeLimit is %s: using %d\n",
             value == DataSet::NullDataSet ? "not set" : "not positive", DEFAULT_UPLOAD_LIST_SIZE_LIMIT);
    return DEFAULT_UPLOAD_LIST_SIZE_LIMIT;
}

// The stop flag goes up first so that running work can see it. Both waits must finish before the
// members go away, because FileSync's threads may hold the pointer to portalErrorHandler and the
// repair threads work on this object.
CloudSyncUploadTask::~CloudSyncUploadTask() {
    mShouldTerm = true;
    if (fileSync) fileSync->waitForThreads();
    releaseUploadTaskThreadsIfNeeded();
}

void CloudSyncUploadTask::shouldStop() {
    // Set before anything is woken, so that code which wakes up and looks at the flag finds it
    // already raised.
    mShouldTerm = true;
    if (fileSync) fileSync->wakeCommitWaiters();
    std::lock_guard<std::mutex> lock(repairLock);
    // The threads are only interrupted and stay in their slots, so that a later term() or the
    // destructor can still join them. The lock keeps a worker from filling a slot while it is
    // being read here.
    for (BoostThread* thread : {startRepair.get(), attachRepair.get()})
        if (thread && thread->mThread) thread->mThread->interrupt();
}

void CloudSyncUploadTask::releaseUploadTaskThreadsIfNeeded() {
    // The threads are moved out under the lock and joined after it is released, so a thread that
    // needs repairLock to finish cannot block against this one. The slots are left empty, so a
    // second call, such as the destructor's after term(), finds nothing to join.
    std::unique_ptr<BoostThread> threads[2];
    {
        std::lock_guard<std::mutex> lock(repairLock);
        threads[0] = std::move(startRepair);
        threads[1] = std::move(attachRepair);
    }
    for (std::unique_ptr<BoostThread>& thread : threads) {
        if (!thread || !thread->mThread) continue;
        // A Boost interruption takes effect only at an interruption point, so the join below may
        // last until the thread reaches one or finishes its work.
        thread->mThread->interrupt();
        if (thread->mThread->joinable()) thread->mThread->join();
    }
}

void CloudSyncUploadTask::term() {
    mShouldTerm = true;
    if (fileSync) fileSync->wakeCommitWaiters();
    // The repair threads are joined before FileSync's threads are told to stop, because a repair
    // can be asked to start the transfer threads itself; in the other order they could come up
    // after the stop signal.
    releaseUploadTaskThreadsIfNeeded();
    if (fileSync) fileSync->signalStopThreads();
}

void CloudSyncUploadTask::reset() {
    // The flag must be down before the threads start, or the new run would take itself for a
    // stopping one. Only the transfer threads are restarted here, not the start repair that the
    // constructor can launch.
    mShouldTerm = false;
    firstChangesDone = false;
    if (fileSync) fileSync->initParamsForCloudSync();
    startTransferThreads(engine->getSyncCacheWriter());
}

void CloudSyncUploadTask::startTransferThreads(SyncCacheWriter* writer) {
    if (fileSync) fileSync->startThreadsForCloudSync(progress, writer, getPortalErrorHandlerForMultiUploads());
}

PortalErrorHandler* CloudSyncUploadTask::getPortalErrorHandlerForMultiUploads() {
    // With null, a rejection is not handled on FileSync's threads: in one-at-a-time mode it comes
    // back through waitForFileUpload and goes into the reply. The pointer stays owned by this
    // task, which is why the destructor waits for those threads.
    return engine->isPortalSupportMultipleUploads() ? portalErrorHandler.get() : nullptr;
}

void CloudSyncUploadTask::setCurrentUploadFile(const CloudFile& file) { engine->setCurrentUploadFile(file.mName); }

void CloudSyncUploadTask::sendToPortalFileUploadFailed(const FileGuidGvsn& guidGvsn, int code) {
    // A portal that takes one upload at a time learns of the failure from the UploadFile reply
    // instead, and without a device in the version there is nothing to tell the portal which
    // version failed.
    if (mShouldTerm || !engine->isPortalSupportMultipleUploads() || guidGvsn.gvsn.device.empty()) return;
    cloudFS->sendToPortalFileUploadFailed(guidGvsn, static_cast<MessageErrorTagID>(code));
}

void CloudSyncUploadTask::handleExceptionsUploaded(KolpReceiver* receiver) { receiver->close(); }

// Works in two modes. If the portal supports multiple uploads, the file is handed to FileSync, the
// method returns without a reply, and failures go out as separate messages. Otherwise it waits for
// the file to finish and answers the request's seq with a result code. In both modes the catch
// block turns a failure into a code, a log line and, where it applies, a progress report.
void CloudSyncUploadTask::handleUploadFileRequest(int seq, TLVInputStream* request, KolpReceiver* receiver,
                                                  SyncCacheWriter* writer) {
    // Taken before the lock, so the start time given to the progress callback includes any wait
    // behind another upload.
    tDateTime start;
    start.setToNow();
    boost::shared_ptr<FileSyncStatistics> statistics(new FileSyncStatistics());
    // Held to the end of the method, reply included. It guards uploadFolders, and in one-at-a-time
    // mode it ensures that the wait below concerns this request's file.
    std::lock_guard<std::mutex> lock(uploadLock);
    // These live outside the try so that the catch block can report whatever was read before the
    // failure; if reading the request itself failed, they may still hold their initial values.
    long long folderId = 0;
    CloudFile file;
    std::string owner;
    int code = RESULT_FAILED;
    try {
        folderId = SyncPortalRequest::readFolderId(request);
        SyncPortalRequest::readUploadFile(request, file);
        std::shared_ptr<TransferFolder> folder = engine->getTransferFolder(folderId);
        if (!folder) {
            DlogFunc(DLOG_ERROR, "handleUploadFileRequest: Failed to find folder id %lld in map\n", folderId);
            throw Exception("Failed to sync from portal. Folder data is not in map");
        }
        owner = folder->getOwner();
        // Checked only now because the request may have waited on the upload lock while the task
        // was being stopped.
        if (mShouldTerm) throw Exception("handleUploadFileRequest started after mShouldTerm was set");
        if (gDLevel & DBG_BACKUP) DlogFunc(DLOG_DEBUG, "Upload Request - Reading File's data\n");
        if (folder->isInExcludeFolders(file.mPath, file.mName)) {
            DlogFunc(DLOG_INFO, "Ignore upload request. File %s/%s is in exclude folder\n", file.mPath.c_str(),
                     file.mName.c_str());
            // The file's entry is removed from the cache as well, and the request still ends as a
            // failure through the exception below.
            writer->deleteExcludeFile(folderId, file.mPath, file.mName);
            throw Exception("File in exclude folder");
        }
        if (file.mName.empty()) {
            DlogFunc(DLOG_ERROR, "Ignore upload request: File name is empty (in path %s)\n", file.mPath.c_str());
            throw Exception("Avoiding upload since file name is empty");
        }
        // The portal names the file; it is read only from below the folder's
        // root, through a folder opened without following links, so that no
        // name leads this daemon to read a file elsewhere.
        refuseOutsideTheFolder(file.mPath, file.mName);
        // The reference points into the cache of open folders, so it may be used only while
        // uploadLock is held.
        const TargetFolder& dir = uploadFolders.open(folder->getRealPath(), file.mPath);
        LocalFS belowRoot(dir.boundPath(), false);
        const std::string fullPath = dir.boundPath() + CLOUD_DIR_SEP + file.mName;
        // One stat of the entry in its open folder answers both the stub mark and the file's information,
        // and one open whether it can be read (reply 1008, which the transfer's own open cannot give).
        FSUtils::FileInfo info;
        if (!dir.fileInfo(file.mName, info)) {
            // errno must be read straight after the failed call. Only ENOENT means the file is
            // gone; any other error is answered as unreadable, so that the portal can tell the two
            // apart.
            if (errno != ENOENT) throw MsgException(RESULT_UNREADABLE, "UploadFile: Failed to open file for reading");
            DlogFunc(DLOG_INFO, "File %s doesn't exist\n", file.mName.c_str());
            throw NotFoundException("File doesn't exist");
        }
        if (info.isStub) throw Exception("Failed to upload file. File is a stub");
        if (info.type == FSUtils::FILE_TYPE) {
            // The descriptor only proves that the file can be opened and is closed at once.
            // Entries of another type are not probed.
            const int probe = dir.openEntry(file.mName);
            if (probe < 0) throw MsgException(RESULT_UNREADABLE, "UploadFile: Failed to open file for reading");
            ::close(probe);
        }
        const bool extended = folder->isExtendedAttributesEnabled();
        // Size, date and attributes come from the stat just taken, not from the request, so the
        // upload describes the file as it is on disk now.
        file.mFileInfo = info;
        file.mSize = static_cast<long long>(info.size);
        file.mModifiedDate = info.writeTime;
        file.mAttributes = engine->syncToString(info, fullPath, extended);
        engine->setStatusInUpload(true);
        const bool multi = engine->isPortalSupportMultipleUploads();
        if (!multi) {
            if (gDLevel & DBG_BACKUP)
                DlogFunc(DLOG_DEBUG, "Upload Request - Start Commit and SendMissingBlocks threads if not running already\n");
            // One file at a time, the last one waited for: the statuses are this file's.
            fileSync->initParamsForCloudSync();
            // The threads get no error handler in this mode, since the wait below returns the
            // code. With multiple uploads they were started for the whole run and may be carrying
            // other files, so their state must not be reset here.
            fileSync->startThreadsForCloudSync(progress, writer, nullptr);
        }
        if (gDLevel & DBG_BACKUP)
            DlogFunc(DLOG_DEBUG, "Upload Request - Call UploadFile for: %s\n", joinPath(file.mPath, file.mName).c_str());
        setCurrentUploadFile(file);
        // Registered only after the checks above have passed, so a request refused earlier never
        // leaves an awaited word behind.
        AwaitedWord word(fileSync->syncedMarks(), folderId, file.mPath, file.mName);
        const int result = fileSync->UploadFile(
            {folder->getCloudFolder(), file.mName, &file, &belowRoot, extended, ""}, progress, nullptr, statistics);
        // From here a failed commit takes the word back on the commit thread.
        if (result == 0) word.keep();
        if (result != 0) {
            // The value UploadFile returned is not passed on: any nonzero result becomes 1000.
            code = RESULT_FAILED;
            sendToPortalFileUploadFailed(FileGuidGvsn(&file), RESULT_FAILED);
        } else if (multi) {
            // This means only that the file was handed over; its commit may still fail later on
            // FileSync's threads.
            code = RESULT_OK;
        } else {
            // A negative count of the wait is no failure of this file.
            const int waited = fileSync->waitForFileUpload();
            // For example, -1 becomes 0, while 0 and a positive code such as 8 go into the reply
            // as they are.
            code = waited < 0 ? RESULT_OK : waited;
        }
    } catch (...) {
        const CaughtFailure failure = CaughtFailure::current();
        // Whatever does not count as an exception is passed on to the worker. In that case no
        // reply is sent and the receiver is not closed here; unwinding still releases the upload
        // lock and the awaited word.
        if (!failure.isException()) failure.rethrow();
        if (failure.kind() == CaughtFailure::Kind::Refused) {
            // This kind of failure carries its own code, which becomes the reply and, for 1 or 8,
            // also the file's state and the folder's bit.
            code = failure.code();
            sendToPortalFileUploadFailed(FileGuidGvsn(&file), code);
            if (!file.mName.empty()) {
                DlogFunc(DLOG_DEBUG, "Failed to upload file %s. err %s\n", file.mName.c_str(),
                         failure.message().c_str());
                // While stopping, the failure is likely just an effect of the stop, so the
                // engine's own sync error is reported instead.
                const std::string text = mShouldTerm ? engine->getSyncError() : failure.message();
                // An unreadable file is answered with its code but not reported to the user as a
                // failed transfer.
                if (code != RESULT_UNREADABLE && progress)
                    progress->fileSyncEnded({folderId, owner}, file.mName, file.mPath, start, RS_SYNC_FAILED, text,
                                            *statistics, file.mIsNew, kUploadDirection);
                portalErrorHandler->updateFolderStatusAfterPortalError(folderId, file.mPath, file.mName, code);
            }
        } else if (failure.is<NotFoundException>()) {
            // A file that vanished before its upload is logged, but no failed transfer is reported
            // to the progress callback.
            code = RESULT_FAILED;
            sendToPortalFileUploadFailed(FileGuidGvsn(&file), RESULT_FAILED);
            DlogFunc(mShouldTerm ? DLOG_DEBUG : DLOG_INFO, "Failed to upload file %s. err %s\n", file.mName.c_str(),
                     failure.message().c_str());
        } else {
            code = RESULT_FAILED;
            sendToPortalFileUploadFailed(FileGuidGvsn(&file), RESULT_FAILED);
            DlogFunc(mShouldTerm ? DLOG_DEBUG : DLOG_ERROR, "Failed to upload file %s. err %s\n", file.mName.c_str(),
                     failure.message().c_str());
            const std::string text = mShouldTerm ? engine->getSyncError() : failure.message();
            if (progress)
                progress->fileSyncEnded({folderId, owner}, file.mName, file.mPath, start, RS_SYNC_FAILED, text,
                                        *statistics, false, kUploadDirection);
        }
    }
    // Failures are answered too, because the reply carries the code. While the task is stopping
    // nothing is sent, and a reply that cannot be sent is only logged.
    if (!engine->isPortalSupportMultipleUploads()) {
        if (!mShouldTerm) {
            try {
                std::unique_ptr<KolpSender> sender(cloudFS->createSyncResponse(seq));
                TLVOutputStream reply(REQUEST_UPLOAD_FILE, seq, sender->getStream(), false);
                TLVOutputStream::writeShort(code, &reply);
                // The tag must end before the sender whose stream it writes into is closed.
                reply.close();
                sender->close(CloudFS::kReplyTimeout);
                if (gDLevel & DBG_BACKUP)
                    DlogFunc(DLOG_DEBUG, "UploadFile - Completed file upload for: %s\n", file.mName.c_str());
            } catch (const Exception& error) {
                DlogFunc(DLOG_ERROR, "Faild to send reply to upload file %s. err %s\n", file.mName.c_str(),
                         error.getMessage().c_str());
            }
        }
        // Cleared even when no reply was sent. With multiple uploads the name stays, since the
        // transfer may go on after this method returns.
        engine->setCurrentUploadFile("");
    }
    receiver->close();
}

// Gives a file that exists on disk but has no cache row its row. False means that nothing was
// inserted: the folder is unknown, the path leaves the folder, or the file is not there.
bool CloudSyncUploadTask::addFileFromFS(long long folderId, const std::string& path, const std::string& name,
                                        SyncCacheWriter* writer) {
    std::shared_ptr<TransferFolder> folder = engine->getTransferFolder(folderId);
    if (!folder) return false;
    std::unique_ptr<TargetFolder> dir;
    try {
        dir = openBelowRoot(*folder, path, name);
    } catch (const Exception& error) {
        DlogFunc(DLOG_ERROR, "addFileFromFS: %s\n", error.getMessage().c_str());
        return false;
    }
    // Built from the opened directory rather than from the folder's path, so that the information
    // and the unique id are both read below the directory that was checked. dir stays open until
    // the method returns for the same reason.
    const std::string fullPath = dir->boundPath() + CLOUD_DIR_SEP + name;
    FSUtils::FileInfo info;
    if (!FSUtils::getFileInfo(fullPath.c_str(), info, false, false) || info.type == FSUtils::NO_INFO) return false;
    const FileUniqueId id = FSUtils::getFileUniqueID(fullPath.c_str());
    const std::string attributes = engine->syncToString(info, fullPath, folder->isExtendedAttributesEnabled());
    folder->insertFileToLocalSync(path, name, id, attributes, info.writeTime, writer, false);
    return true;
}

// Answers with one record for each requested path that the cache knows, or knows after the file
// was added from disk. A path found in neither place is left out of the reply, without any error
// for it.
void CloudSyncUploadTask::handleGetSyncFilesRequest(int seq, TLVInputStream* request, KolpReceiver* receiver,
                                                    SyncCacheReader* reader, SyncCacheWriter* writer) {
    if (engine->getTransferFolders().empty()) throw Exception("Failed to sync from portal. Folder data is not in map");
    const long long folderId = SyncPortalRequest::readFolderId(request);
    std::shared_ptr<TransferFolder> folder = engine->getTransferFolder(folderId);
    if (!folder) {
        DlogFunc(DLOG_ERROR, "handleUploadFileRequest: Failed to find folder id %lld in map\n", folderId);
        return;
    }
    // The declaration order matters: each object writes into the one before it, and destruction
    // runs in reverse, so the inner tags go first.
    std::unique_ptr<KolpSender> sender;
    std::unique_ptr<TLVOutputStream> reply;
    std::unique_ptr<TLVOutputStream> files;
    SendFilesFlags flags;
    try {
        const std::vector<std::string> wanted = SyncPortalRequest::readSyncFilesPaths(request);
        sender.reset(cloudFS->createSyncResponse(seq));
        reply = std::make_unique<TLVOutputStream>(REQUEST_GET_SYNC_FILES, seq, sender->getStream(), false);
        VersionsMap versions;
        files = sendFilesList(folder.get(), reply.get(), false, false, flags, versions);
        for (const std::string& path : wanted) {
            std::string dir;
            std::string name;
            SyncPortalRequest::splitSyncFilePath(path, dir, name);
            CloudFile found;
            bool known = reader->getLocalFile(folderId, dir, name, found);
            if (!known) {
                if (folder->isInExcludeFolders(dir, name)) {
                    std::string excluded = joinPath(dir, name);
                    // The path is excluded but was still asked for, so whatever the cache holds
                    // under it is removed. As that can change the number of files waiting, the
                    // upload counter is then taken from the database again.
                    writer->deleteExcludeFolder(folderId, excluded);
                    engine->setForceGetUploadCounterFromDB();
                } else if (addFileFromFS(folderId, dir, name, writer)) {
                    // The row is read back instead of being filled in from disk, so that the
                    // record sent is the one the cache now holds.
                    known = reader->getLocalFile(folderId, dir, name, found);
                }
            }
            if (known) writeFileRecord(files.get(), found);
        }
        files->close();
        reply->close();
        sender->close(CloudFS::kReplyTimeout);
        receiver->close();
    } catch (const Exception& error) {
        DlogFunc(DLOG_ERROR, "Failed to handle sync request (get sync files)  : %s\n", error.getMessage().c_str());
        // If the files tag was never opened, the portal still gets a complete but empty list,
        // built from an empty version map. Once it was opened it cannot be written again, so a
        // failure halfway through sends no second list.
        if (reply && !flags.filesOpened) {
            try {
                VersionsMap empty;
                files = sendFilesList(folder.get(), reply.get(), false, true, flags, empty);
            } catch (const Exception& e) {
                DlogFunc(DLOG_ERROR, "Failed to send the empty files list: %s\n", e.what());
            }
        }
        // Released from the inside out, since each object writes into the next one.
        files.reset();
        reply.reset();
        sender.reset();
        receiver->close();
    }
}

void CloudSyncUploadTask::updateFileWithErrorFromPortal(eFileSyncStatus state, long long folderId,
                                                        const std::string& path, const std::string& name,
                                                        long long size, SyncCacheWriter* writer) {
    // The cache is updated even without a progress callback; only the report depends on it.
    writer->updateFileSyncedByName(folderId, path, name, state);
    if (!progress) return;
    FileSyncStatistics statistics;
    // Nothing is transferred here, so the size the portal sent stands in for the chunk total, and
    // the current time serves as the start time.
    statistics.setTotalChunksSize(size);
    tDateTime now;
    now.setToNow();
    progress->fileSyncEnded({folderId, engine->getFolderOwner(folderId)}, name, path, now, RS_SYNC_FAILED,
                            SyncCacheBase::getFailedFileSyncError(state), statistics, false, kUploadDirection);
}

// Applies one notice from the portal about a single file. No reply is sent, and a word that
// matches none of the branches changes nothing.
void CloudSyncUploadTask::handleFileChangeLogRequest(TLVInputStream* request, KolpReceiver* receiver,
                                                     SyncCacheWriter* writer) {
    try {
        if (engine->getTransferFolders().empty())
            throw Exception("Failed to sync from portal. Folder data is not in map");
        const long long folderId = SyncPortalRequest::readFolderId(request);
        std::shared_ptr<TransferFolder> folder = engine->getTransferFolder(folderId);
        if (!folder) {
            DlogFunc(DLOG_ERROR, "handleUploadFileRequest: Failed to find folder id %lld in map\n", folderId);
            return;
        }
        const SyncPortalRequest::FileChangeLog log = SyncPortalRequest::readFileChangeLog(request);
        const std::string& path = log.path;
        const std::string& name = log.name;
        const std::string& word = log.word;
        const long long size = log.size;
        if (word == "renamed") {
            if (progress) {
                FileSyncStatistics statistics;
                statistics.setTotalChunksSize(size);
                tDateTime now;
                now.setToNow();
                progress->fileSyncEnded({folderId, folder->getOwner()}, name, path, now, RS_SYNC_OK, "", statistics,
                                        false, kUploadDirection);
                writer->updateFileSyncedByName(folderId, path, name, FILE_SYNC_IN_SYNC);
            }
        } else if (word == "deleted") {
            // A deletion is only reported; the cache row is not touched here.
            if (progress) progress->fileSyncDeleted(folderId, name, path, 0, "", kUploadDirection, folder->getOwner());
        } else if (word == "synced") {
            // The commit's reply marks an upload, by the version uploaded: its word is answered there, so
            // that a newer version the file has reached since stays unsynced. A row in sync already is read,
            // not written again.
            eFileSyncStatus status = FILE_SYNC_PENDING;
            // The order of the tests matters. If an upload awaits this word, takeWord consumes it
            // and nothing is written. Otherwise the row is read: FILE_SYNC_IN_SYNC means no write,
            // while another state such as FILE_SYNC_PENDING, or a failed read, leads to the
            // update. Without FileSync no upload can be waiting, so the row alone decides.
            if ((!fileSync || !fileSync->syncedMarks().takeWord(folderId, path, name)) &&
                (!writer->getReader()->getFileSyncedValueByName(folderId, path, name, status) ||
                 status != FILE_SYNC_IN_SYNC))
                writer->updateFileSyncedByName(folderId, path, name, FILE_SYNC_IN_SYNC);
        } else if (word == "rename_rejected_by_policy") {
            if (progress) {
                // Leaves the same file state and folder bit as code 8 does for an upload, and also
                // reports a failed transfer.
                updateFileWithErrorFromPortal(FILE_SYNC_REJECTED_BY_POLICY, folderId, path, name, size, writer);
                folder->addSyncStatus(FOLDER_REJECTED_BY_POLICY);
            }
        } else if (word == "out_of_quota") {
            if (progress) {
                updateFileWithErrorFromPortal(FILE_SYNC_OUT_OF_QUOTA, folderId, path, name, size, writer);
                folder->addSyncStatus(FOLDER_OUT_OF_QUOTA);
            }
        }
    } catch (const Exception& error) {
        DlogFunc(DLOG_ERROR, "Failed to handle file change log request %s\n", error.getMessage().c_str());
    }
    // Also reached after a caught exception, so a malformed notice still gets its receiver closed.
    receiver->close();
}
