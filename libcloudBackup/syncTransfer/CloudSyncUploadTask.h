#pragma once
// The agent's side of the portal's own sync requests: the portal drives
// every upload, and the engine's portal-request workers hand each request to
// this class by its type byte. It serves UploadFile (a local change read,
// chunked and sent through FileSync), GetSyncFiles and FileChangeLog, the
// two list requests GetChanges and GetExceptions, and repairs versions the
// portal already knows but the cache still holds as not synced.
// Ownership: made by the engine once a run prepared its cache, owned by it
// and deleted when sync ends; every pointer given is borrowed and outlives
// the task. Threads: the request operations run on the ten workers at once
// (UploadFile one at a time under the upload lock, the lists under the lists
// lock); shouldStop/term/reset on the engine's thread; construction starts
// FileSync's transfer threads or a repair thread, and the first idle
// GetChanges starts the attach repair on its worker. Lock order: repairLock
// is taken last (no lock of ours is taken under it) and is never held while
// a repair thread is joined; uploadLock and listsLock are never held
// together, and under each the cache's and the folders' locks are taken.
#include "common/MsgCode.h"
#include "common/StringUtils.h"
#include "fileSync/ExceptionsRangeMap.h"
#include "fileSync/FileGuid.h"
#include "fileSync/PortalErrorHandler.h"
#include "fileSync/eFileSyncStatus.h"
#include "libcloudBackup/syncTransfer/FilesChangedSignal.h"
#include "libcloudBackup/syncTransfer/UploadFolderCache.h"

#include <boost/thread/condition_variable.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class BoostThread;
class CloudFS;
class CloudFile;
class CloudFilesIterator;
class DB;
class FileSync;
class KolpReceiver;
class KolpSender;
class PortalSyncKnowledgeForUpload;
class SyncCacheReader;
class SyncCacheWriter;
class SyncKnowledge;
class SyncManager;
class SyncModuleServices;
class SyncTaskProgCallback;
class SyncTransferServices;
class TLVInputStream;
class TLVOutputStream;
class TransferFolder;

using VersionsMap = std::map<std::string, long long, case_insensitive_less>;
using PortalKnowledgeMap = std::map<long long, std::unique_ptr<PortalSyncKnowledgeForUpload>>;

// Turns the portal's per-file rejections during an upload into a file state
// in the cache and a folder bit: 1 out of quota, 8 rejected by policy.
class CloudSyncPortalErrorHandler : public PortalErrorHandler {
public:
    CloudSyncPortalErrorHandler(SyncTransferServices* engine, SyncCacheWriter* writer)
        : engine(engine), writer(writer) {}
    void updateFolderStatusAfterPortalError(long long folderId, const std::string& path, const std::string& name,
                                            int code) override;

private:
    SyncTransferServices* engine;
    SyncCacheWriter* writer;
};

class CloudSyncUploadTask {
public:
    // Request types by the first byte of the portal's message.
    enum RequestType {
        REQUEST_GET_CHANGES = 210,
        REQUEST_GET_EXCEPTIONS = 215,
        REQUEST_UPLOAD_FILE = 220,
        REQUEST_EXCEPTIONS_UPLOADED = 225,
        REQUEST_GET_SYNC_FILES = 230,
        REQUEST_FILE_CHANGE_LOG = 240,
        REQUEST_SET_STATUS = 251,
    };
    // UploadFile reply codes of the agent's own.
    static constexpr int RESULT_OK = 0;
    static constexpr int RESULT_FAILED = 1000;
    static constexpr int RESULT_UNREADABLE = codeValue(MsgCode::FileLocked);
    // Without a usable "/config/cloudsync/UploadListSizeLimit".
    static constexpr int DEFAULT_UPLOAD_LIST_SIZE_LIMIT = 1000;
    // An idle GetChanges looks again after this long without a signal.
    static constexpr int CHANGES_WAIT_SECONDS = 60;
    // A repair saves the folder's knowledge every this many re-stamps.
    static constexpr int REPAIR_SAVE_BATCH = 1000;

    // Which tags of a section were written; each is written at most once.
    struct SendFilesFlags {
        bool versionsWritten = false;
        bool exceptionsWritten = false;
        bool filesOpened = false;
    };
    // One folder's section of a list reply.
    struct SendFilesListParams {
        std::unique_ptr<TLVOutputStream> folderTag;
        std::unique_ptr<TLVOutputStream> filesTag;
        SendFilesFlags flags;
        VersionsMap versions;
        ~SendFilesListParams();
    };

    // Throws Exception when the engine has no folders. fixRequested: the
    // user asked to fix files not marked as synced.
    CloudSyncUploadTask(SyncManager* syncManager, SyncModuleServices* module, SyncTransferServices* engine,
                        CloudFS* cloudFS, SyncCacheWriter* writer, SyncTaskProgCallback* progress, FileSync* fileSync,
                        bool fixRequested);
    ~CloudSyncUploadTask();
    CloudSyncUploadTask(const CloudSyncUploadTask&) = delete;
    CloudSyncUploadTask& operator=(const CloudSyncUploadTask&) = delete;

    // The request operations; each closes the receiver it is given on its
    // normal paths. The worker frees the stream and the receiver.
    void handleUploadFileRequest(int seq, TLVInputStream* request, KolpReceiver* receiver, SyncCacheWriter* writer);
    void handleGetSyncFilesRequest(int seq, TLVInputStream* request, KolpReceiver* receiver, SyncCacheReader* reader,
                                   SyncCacheWriter* writer);
    void handleFileChangeLogRequest(TLVInputStream* request, KolpReceiver* receiver, SyncCacheWriter* writer);
    void handleExceptionsUploaded(KolpReceiver* receiver);
    // GetChanges: a long poll woken by changesSignal; an interruption of the
    // wait while the task stops is passed on to the worker.
    void sendChangedFilesToPortal(int seq, TLVInputStream* request, KolpReceiver* receiver,
                                  FilesChangedSignal* changesSignal, SyncCacheWriter* writer,
                                  SyncCacheReader* reader);
    void sendExceptionFilesToPortal(int seq, TLVInputStream* request, KolpReceiver* receiver, SyncCacheReader* reader);

    // The portal's knowledge per folder from a list request; for GetChanges
    // reduced to what the portal lacks of the agent's changes.
    void readPortalKnowledge(TLVInputStream* request, PortalKnowledgeMap& knowledge, bool forExceptions,
                             SyncCacheReader* reader);
    void updatePortalKnowledgeForChangedFilesRequest(long long folderId, PortalSyncKnowledgeForUpload& knowledge);
    int sendFoldersChangesToPortal(TLVOutputStream* changesTag, long long folderId,
                                   PortalSyncKnowledgeForUpload* knowledge, bool forExceptions,
                                   SyncCacheReader* reader, int* budget);
    int sendExceptionFilesToPortal(const ExceptionsRangeMap& ranges, SendFilesListParams* params,
                                   TLVOutputStream* changesTag, TransferFolder* folder, SyncCacheReader* reader);
    int sendChangedFilesToPortal(const VersionsMap& portalVersions, SendFilesListParams* params,
                                 TLVOutputStream* changesTag, TransferFolder* folder, SyncCacheReader* reader,
                                 int* budget);
    int sendFilesListToPortal(CloudFilesIterator* files, TLVOutputStream* changesTag, TransferFolder* folder,
                              SendFilesListParams* params);
    // Writes the section's vectors once and opens its files tag; the files
    // tag when this call opened it, else null.
    std::unique_ptr<TLVOutputStream> sendFilesList(TransferFolder* folder, TLVOutputStream* parent, bool compress,
                                                   bool useGivenVersions, SendFilesFlags& flags,
                                                   VersionsMap& versions);
    void sendEmptyStreams(TLVOutputStream* changesTag, long long folderId);
    // One record of the list replies (nested tag 204).
    static void writeFileRecord(TLVOutputStream* files, const CloudFile& file);

    bool addFileFromFS(long long folderId, const std::string& path, const std::string& name, SyncCacheWriter* writer);
    // A FileChangeLog word's state for one file: the cache's state and a
    // failed transfer reported.
    void updateFileWithErrorFromPortal(eFileSyncStatus state, long long folderId, const std::string& path,
                                       const std::string& name, long long size, SyncCacheWriter* writer);
    void sendToPortalFileUploadFailed(const FileGuidGvsn& guidGvsn, int code);
    void setCurrentUploadFile(const CloudFile& file);
    PortalErrorHandler* getPortalErrorHandlerForMultiUploads();

    // Repair of unsynced files (portal versions that accept it).
    bool portalAllowsRepair();
    void fixFilesAfterStart(bool fixRequested, SyncCacheWriter* writer);
    void fixFilesAfterAttach(SyncCacheWriter* writer);
    void fixFilesInUploadThread(bool fix, bool startTransferThreads, SyncCacheWriter* writer);
    void fixNotSyncedFiles(long long& currentFolder, SyncCacheReader* reader, SyncCacheWriter* writer);
    // The portal's knowledge of each folder with a file of device not marked
    // synced; null for a folder not synced now.
    std::map<long long, std::unique_ptr<SyncKnowledge>> portalKnowledgeOfFoldersToRepair(SyncCacheReader* reader,
                                                                                         const std::string& device);

    int getUploadListSizeLimit() const { return uploadListSizeLimit; }
    bool shouldStopFlag() const { return mShouldTerm; }
    // Stop without waiting; then term waits for the repair threads and stops
    // FileSync's threads; reset restarts them for the next run.
    void shouldStop();
    void term();
    void reset();
    friend class CloudSyncUploadTaskTestAccess;

private:
    static int readUploadListSizeLimit(DB* db);
    void releaseUploadTaskThreadsIfNeeded();
    std::unique_ptr<BoostThread> startRepairThread(bool fix, bool startTransferThreads, SyncCacheWriter* writer);
    void startTransferThreads(SyncCacheWriter* writer);

    DB* db;
    SyncManager* syncManager;
    SyncModuleServices* module;
    SyncTransferServices* engine;
    CloudFS* cloudFS;
    SyncTaskProgCallback* progress;
    FileSync* fileSync;
    std::atomic<bool> mShouldTerm{false};
    std::mutex listsLock;
    std::atomic<bool> firstChangesDone{false};
    // The repair threads' slots: a worker fills attachRepair while the
    // engine's thread stops the task.
    std::mutex repairLock;
    std::unique_ptr<BoostThread> startRepair;
    std::unique_ptr<BoostThread> attachRepair;
    std::mutex uploadLock;
    // Under uploadLock.
    UploadFolderCache uploadFolders;
    int uploadListSizeLimit;
    std::unique_ptr<CloudSyncPortalErrorHandler> portalErrorHandler;
};
