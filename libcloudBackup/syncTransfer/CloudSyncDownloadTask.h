#pragma once
// The download side of two-way sync: brings the portal's changes of cloud
// folders to the local synced folders. One object per sync session, made and
// destroyed by the engine (CloudSync::createDownloadTask, termSync).
//
// Ownership: the engine, the sync manager and the module are borrowed and
// outlive the task; the task owns its queues, requests table, knowledge
// holders and threads.
// Threads: IdleHandler runs on the main loop; the per-file decisions on the
// change feed's reply thread (or a path check's caller); queue rows are
// written from any thread under mQueueMutex. Lock order: a folder's lock,
// then mQueueMutex (a file's handling holds its folder's lock and queues
// rows or restarts the transaction), then the cache's writer lock; the
// running-downloads mutex is never held while mQueueMutex is taken;
// mQueueThreadsMutex is taken last and never held while a thread is joined.
// mTaskMutex comes after all of these: it guards the run flags and the
// feed's and the stop's waits (the stop reports its progress under it).
// mPortalKnowledgeMutex, then the cache reader's and the knowledge's locks
// (a holder is loaded under it); term takes it under mDownloadsMutex.
// mRequestedMutex and the requests table's lock are leaves. Recursive:
// mTaskMutex (the stop signals under it), mQueueMutex (the conflict step
// retakes it) and mPortalKnowledgeMutex (a lookup trims the cache).
//
// Every local name comes from the portal: a record's path and name are
// checked (isSafeRecordPath) before any disk step, and every disk step
// below the folder root goes through the no-follow helper (SyncFolderOps).
#include "common/FSUtils.h"
#include "common/Exception.h"
#include "common/tBaseTimeDate.h"
#include "fileSync/CloudFile.h"
#include "fileSync/ExceptionsRangeMap.h"
#include "fileSync/ExceptionsTypes.h"
#include "fileSync/FileSyncStatistics.h"
#include "fileSync/SyncProgCallback.h"
#include "libagent/IdleServiceHandler.h"
#include "libcloudBackup/syncTransfer/CloudSyncExcpetionsQueue.h"
#include "libcloudBackup/syncTransfer/ConcurrentDownloadManager.h"
#include "libcloudBackup/syncTransfer/DownloadCompletionCallback.h"
#include "fileSync/FileGuid.h"
#include "libcloudBackup/syncTransfer/ConflictType.h"
#include "libcloudBackup/syncTransfer/DownloadConflictServices.h"
#include "libcloudBackup/syncTransfer/DownloadManager.h"
#include "libcloudBackup/syncTransfer/DownloadQueueCursor.h"
#include "libcloudBackup/syncTransfer/FeedParentRows.h"
#include "libcloudBackup/syncTransfer/LockPopulatePath.h"
#include "libcloudBackup/syncTransfer/VersionConflictHandler.h"

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <climits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class CloudFilesIterator;
class CloudFolder;
class ConcurrentCloudFileInputStream;
class DownloadFileTask_IF;
class DownloadRequest;
class DownloadQueueFile;
class DownloadRequestsQueue;
class OnDemandDownloadsStatus;
class PendingSyncFile;
struct PlacedItem;
class CloudFS;
class KolpReceiver;
class PortalSyncKnowledge;
class TLVInputStream;
class CloudSyncConflictHandler;
class FileSync;
class LocalFS;
class ManagementStatus;
class PortalSyncKnowledgeData;
class SyncCacheDownloadFiles;
class SyncCacheReader;
class SyncCacheWriter;
class SyncKnowledge;
class SyncManager;
class SyncModuleServices;
class SyncTaskProgCallback;
class SyncTransferServices;
class TransferFolder;

// One request sent to the portal whose reply was not read yet.
struct RequestData {
    int sequence = 0;
    // 0 "Wait for changes", 1 "Get Exceptions".
    int kind = 0;
    ExceptionsRangeMap sentExceptions;
};

// The outstanding requests by Kolp sequence number. Owns its entries; an
// entry that remove hands out is the caller's. Any thread.
class SyncRequests {
public:
    SyncRequests();
    ~SyncRequests();
    SyncRequests(const SyncRequests&) = delete;
    SyncRequests& operator=(const SyncRequests&) = delete;

    void insert(int sequence, RequestData* data);
    // Null (after an error line) when the sequence is not held.
    RequestData* remove(int sequence);
    void clear();
    size_t size();
    // The outstanding sequence numbers, ascending.
    void getSequences(std::vector<int>& out);

private:
    std::unique_ptr<std::mutex> mMutex;
    std::map<int, RequestData*> mRequests;
};

class CloudSyncDownloadTask : public IdleServiceHandler, public DownloadConflictServices {
public:
    static const boost::thread::id INVALID_THREAD;
    // Taken queue rows not yet removed: the next-file query's offset.
    static std::atomic<long long> mOffset;

    CloudSyncDownloadTask(SyncManager* syncManager, SyncModuleServices* syncModule, SyncTransferServices* cloudSync,
                          int backgroundDownloads, int downloadThreads, int streamReadAheadKB, int filesPerIteration,
                          bool disableTransactions);
    ~CloudSyncDownloadTask() override;
    CloudSyncDownloadTask(const CloudSyncDownloadTask&) = delete;
    CloudSyncDownloadTask& operator=(const CloudSyncDownloadTask&) = delete;

    // --- Run control (engine) ---
    void setRunning(bool running);
    bool isRunning() const { return mRunning; }
    bool isStopping() const { return mStopping; }
    void reset();
    void shouldStop();
    void signalStop();
    // Stops the run and every thread of the task; the engine's stopping
    // thread.
    void term(std::string reason);
    void startDownloadManagers();
    void stopDownloadManagers();
    // Also the stream registry's, for the streams opened from now on.
    void setStreamReadAheadInKB(int kb);
    void setDisableDownload(bool disable) { mDisableDownload = disable; }
    void setSyncProgress(SyncTaskProgCallback* progress) { mSyncProgress = progress; }
    void IdleHandler() override;

    // --- Metadata transactions and path locks (transaction thread only) ---
    void registerThreadIdForTransactions(const boost::thread::id& id);
    void beginTransaction(SyncCacheDownloadFiles* files, TransferFolder* folder);
    void commitTransaction(SyncCacheDownloadFiles* files, TransferFolder* folder);
    void restartTransaction(SyncCacheDownloadFiles* files, TransferFolder* folder);
    void addToHandleFilesPathVector(SyncCacheDownloadFiles* files, TransferFolder* folder, const std::string& path);
    void clearHandleFilesPathVector();
    int getBeginTransactionCounter() const { return mBeginTransactionCounter; }
    bool isOnTransactionThread() const;
    // On the transaction thread, a transaction of that folder is open: its
    // commit saves the folder's knowledge.
    bool isInFeedTransactionOf(long long folderId) const;
    // No thread opens transactions until one registers again.
    void endTransactionThread();

    // --- Portal-knowledge cache ---
    void deletePortalSyncKnowledge(unsigned long long folderId);
    void clearPortalSyncKnowledge(bool all);
    void clearDeletedPortalSyncKnowledgeVector();
    void clearPortalKnowledgeAndDB(SyncCacheDownloadFiles* files);
    // Its reference count raised; the caller gives it back.
    PortalSyncKnowledgeData* getPortalSyncKnowledge(unsigned long long folderId, SyncCacheReader* reader);
    size_t getPortalKnowledgeCacheSize();
    size_t getDeletedPortalKnowledgeSize();
    void startKnowledgeCleanupThread();
    void threadDeletePortalSyncKnowledgeHandler();

    // --- Per-file decisions ---
    eRSSyncStatus handleFiles(long long folderId, CloudFS* cloudFS, FileSync* fileSync, ManagementStatus* status,
                              SyncKnowledge& portalKnowledge, ExceptionsRangeMap* handled,
                              SyncCacheDownloadFiles* files);
    bool handleFiles(long long folderId, CloudFS* cloudFS, FileSync* fileSync, ManagementStatus* status,
                     SyncKnowledge& portalKnowledge, ExceptionsRangeMap* handled, int& sinceSave,
                     eRSSyncStatus& result, SyncCacheDownloadFiles* files);
    eRSSyncStatus handleFile(long long folderId, CloudFile* file, CloudFS* cloudFS, FileSync* fileSync,
                             ManagementStatus* status, SyncKnowledge& portalKnowledge, ExceptionsRangeMap* handled,
                             bool parentRetrieval, SyncCacheDownloadFiles* files);
    eRSSyncStatus handleFileThrowEx(long long folderId, CloudFile* file, CloudFS* cloudFS, FileSync* fileSync,
                                    ManagementStatus* status, SyncKnowledge& portalKnowledge,
                                    ExceptionsRangeMap* handled, bool parentRetrieval, SyncCacheDownloadFiles* files);
    std::shared_ptr<TransferFolder> getFolderData(long long folderId, CloudFile* file, ExceptionsRangeMap* handled,
                                              bool updateKnowledge);
    static bool fileNameContainsSeperators(const std::string& name);
    // A record's folder path and name may name a local item: no empty, "."
    // or ".." component, no NUL; an empty name only for a deletion.
    static bool isSafeRecordPath(const std::string& path, const std::string& name, bool deletion);
    bool deleteLocalFile(CloudFile* localFile, LocalFS* fs, long long folderId, SyncKnowledge& knowledge,
                         bool updateKnowledge) override;
    bool shouldPortalAlwaysWin() override;
    // Records the item at the file's place, or, when given, the file a
    // download put there.
    void insertFileToLocalSync(TransferFolder* folder, CloudFile* file, CloudFile* localFile, SyncKnowledge& knowledge,
                               bool updateKnowledge, SyncCacheWriter* writer, const PlacedItem* placed = nullptr);
    // The record alone, in a transaction level of its own; the knowledge is
    // the caller's, once the record is committed.
    void writeLocalSyncRow(TransferFolder* folder, CloudFile* file, CloudFile* localFile, SyncCacheWriter* writer,
                           const PlacedItem* placed);
    void updateCloudSyncKnowledgeSuccess(long long folderId, const FileVersion& version, SyncKnowledge& knowledge,
                                         bool updateKnowledge);
    void completeDownload(long long folderId, int sinceSave, SyncCacheWriter* writer);

    // --- Streamed reads: queues the file for a forced background download
    // and answers a reader of it meanwhile (the caller's), or null.
    ConcurrentCloudFileInputStream* downloadStreamingFile(long long folderId, const std::string& path,
                                                          const std::string& name, SyncCacheDownloadFiles* files);

    // --- Path checks and local metadata ---
    // clearParent: what isFolderConflicted found at path, with no conflict,
    // earlier in the same end step; null asks again.
    bool checkPathExists(TransferFolder* folder, const std::string& path, CloudFS* cloudFS, FileSync* fileSync,
                         ManagementStatus* status, ExceptionsTypes::ExceptionType& type,
                         std::vector<std::string>& missing, SyncCacheDownloadFiles* files,
                         const FSUtils::FileInfo* clearParent);
    std::vector<std::string> checkPathExistsInDB(const std::string& path, TransferFolder* folder,
                                                 SyncCacheReader* reader);
    // info: what lies at path, read without its attributes.
    ConflictType isFolderConflicted(TransferFolder* folder, const std::string& path, SyncCacheReader* reader,
                                    FSUtils::FileInfo& info);
    // The cache's row of the folder at path (its parent's path and its name),
    // kept for the rest of the feed transaction when asked on its thread.
    bool getParentFolderRow(long long folderId, const std::string& path, SyncCacheReader* reader, CloudFile& row);
    ConflictType isFolderConflicted(TransferFolder* folder, const std::string& path, SyncCacheReader* reader);
    void handleExistingFolder(TransferFolder* folder, const std::string& targetPath, CloudFile* portalFile,
                              const CloudFile* localFile, const CloudFile* targetRecord, SyncKnowledge& knowledge,
                              bool portalWins, bool updateKnowledge, SyncCacheDownloadFiles* files);
    // Moves the entries of srcPath into destPath; throws on a failed rename.
    void copyFilesFromFolder(TransferFolder* folder, const std::string& destPath, const std::string& srcPath,
                             SyncKnowledge& knowledge, SyncCacheDownloadFiles* files);
    bool renameFileAndUpdateDB(SyncCacheWriter* writer, TransferFolder* folder, const std::string& fromPath,
                               const std::string& toPath, const std::string& fromFolder, const std::string& toFolder,
                               const std::string& name, bool isFolder);
    // Applies a record's times, mode and attributes to a local item: set-id
    // and sticky bits stripped, owner and group those of the folder root,
    // only "user." attributes and the POSIX ACLs.
    void setLocalFileMetaData(TransferFolder* folder, const std::string& relativePath, CloudFile* record);

    // --- Applying folders and files, failure recording ---
    int downloadDirFromCloud(TransferFolder* folder, CloudFile* portalFile, CloudFile* localFile,
                             ExceptionsRangeMap* exceptions, SyncKnowledge& knowledge, bool updateKnowledge,
                             SyncCacheDownloadFiles* files);
    int downloadFileFromCloud(TransferFolder* folder, CloudFile* portalFile, CloudFile* localFile,
                              ExceptionsRangeMap* exceptions, SyncKnowledge& knowledge, bool updateKnowledge,
                              SyncCacheDownloadFiles* files, SyncCacheReader* reader);
    void insertFileWithoutInode(SyncCacheWriter* writer, TransferFolder* folder, CloudFile* portalFile,
                                CloudFile* localFile, SyncKnowledge& knowledge, bool updateKnowledge);
    // Why a file did not download: the exception it is recorded under, the
    // text reported and the status its report ends with.
    struct DownloadFailure {
        ExceptionsTypes::ExceptionType type;
        std::string message;
        eRSSyncStatus status = RS_SYNC_FAILED;
    };
    void handleDownloadFileFailure(long long folderId, CloudFile* file, ExceptionsRangeMap* exceptions,
                                   const FileSyncStatistics& statistics, const tDateTime& startTime, bool silent,
                                   DownloadFailure failure, bool updateKnowledge);
    void handleDownloadFileFailure(long long folderId, CloudFile* file, ExceptionsRangeMap* exceptions, bool silent,
                                   const DownloadFailure& failure, bool updateKnowledge);
    void handleFileException(TransferFolder* folder, MsgException& exception, CloudFile* file,
                             ExceptionsRangeMap* exceptions, FileSyncStatistics& statistics,
                             const tDateTime& startTime, bool silent, bool updateKnowledge);
    void updateCloudSyncKnowledgeFailure(eFileSystemRC rc, long long folderId, CloudFile* portalFile,
                                         CloudFile* localFile, ExceptionsRangeMap* exceptions,
                                         const std::string& message, bool updateKnowledge);
    ExceptionsTypes::ExceptionType handleLockedError(long long folderId, CloudFile* file);

    // --- Download queue rows ---
    void insertFileToDownloadQueue(long long folderId, SyncCacheWriter* writer, SyncCacheReader* reader,
                                   CloudFile* file, ExceptionsRangeMap* exceptions, bool force);
    void insertToDownloadQueue(TransferFolder* folder, CloudFile* file, SyncCacheWriter* writer,
                               SyncCacheReader* reader, ExceptionsRangeMap* exceptions, bool force);
    void insertExistingFileToDownloadQueueIfNeeded(TransferFolder* folder, CloudFile* portalFile, CloudFile* localFile,
                                                   SyncCacheWriter* writer, SyncCacheReader* reader,
                                                   ExceptionsRangeMap* exceptions);
    void deleteFromDownloadQueue(long long folderId, SyncCacheWriter* writer, CloudFile* file, bool force);
    void deleteFileFromDownloadQueue(long long folderId, SyncCacheReader* reader, SyncCacheWriter* writer,
                                     CloudFile file);
    void handleFileDownloadQueueFailure(long long folderId, CloudFile* file, SyncCacheWriter* writer,
                                        const std::string& message);
    void notifyDownloadThread();
    void verifyFileDownloadCriteria(CloudFile* file);
    long long getDiskSpaceLimit() const { return mDiskSpaceLimit; }
    void setDiskSpaceLimit(long long limit) { mDiskSpaceLimit = limit; }

    // --- Stubs ---
    bool createStubIfNeeded(TransferFolder* folder, CloudFile* file, CloudFile* previous, bool updateKnowledge,
                            SyncCacheDownloadFiles* files, ExceptionsRangeMap* exceptions);
    bool isParentPopulated(TransferFolder* folder, CloudFile* file);
    void startHandleStubThrowIfDownloading(CloudFile* file);
    void finishHandleStub();

    // --- Population and on-demand downloads (59P): run on the caller's
    // thread. populateFiles fills a stub directory (the folder root for an
    // empty path) with the stubs of its entries, built in a temporary
    // sibling moved in by one rename; false when it failed or the engine
    // stops.
    bool populateFiles(TransferFolder* folder, const std::string& path, SyncCacheDownloadFiles* files, bool force);
    // Creates the entries of path never created locally, under fillPath
    // (empty: in place), a page of rows at a time.
    void actualPopulateFiles(TransferFolder* folder, const std::string& path, const std::string& fillPath,
                             SyncCacheWriter* writer, SyncCacheReader* reader);
    // Every stub level of the file's folder path, top down; false after a
    // recorded failure.
    bool populateAllParentLevels(TransferFolder* folder, CloudFile* file, SyncCacheDownloadFiles* files);
    // Downloads one stub now, or joins its running download; true when the
    // file is local afterwards. Blocks the caller until the download ends.
    bool downloadPriorityFile(long long folderId, const std::string& path, const std::string& name,
                              SyncCacheDownloadFiles* files, SyncProgCallback* progress);

    // --- Change feed (56F): the get-from-portal thread runs syncFromPortal,
    // which starts the task's threads and then the request loop; the reply
    // thread reads the replies of the requests in mSyncRequests.
    void syncFromPortal(CloudFS* cloudFS, FileSync* fileSync, ManagementStatus* status,
                        SyncTaskProgCallback* progress, SyncCacheDownloadFiles* files);
    void syncFromPortalInternal(CloudFS* cloudFS, FileSync* fileSync, ManagementStatus* status,
                                SyncTaskProgCallback* progress, SyncCacheDownloadFiles* files);
    // Writes and closes one "Wait for changes" request over the folders that
    // sync; its sequence number. sent receives the ranges reported.
    int createWaitForChangesQuery(CloudFS* cloudFS, std::map<long long, std::shared_ptr<TransferFolder>>& folders,
                                  std::vector<ExceptionsTypes::ExceptionType>& types, ExceptionsRangeMap* sent);
    void threadResponseHandlerMultiFolders(FileSync* fileSync, ManagementStatus* status,
                                           SyncCacheDownloadFiles* files);
    // Holds a sent request and wakes the reply thread, which may already
    // hold its reply.
    void addReplySeq(int sequence, RequestData* data);
    // The caller owns the answer; throws for a sequence not outstanding.
    RequestData* removeReplySeq(KolpReceiver* receiver);
    RequestData* removeReplySeq(int sequence);
    // 0 to go on, non-zero to stop; count receives the records read.
    int saveFilesToDB(CloudFilesIterator* it, long long folderId, SyncCacheDownloadFiles* files, int* count);
    SyncRequests* getSyncRequests() { return mSyncRequests.get(); }
    void setMaxFilesPerBatch(int limit) { mMaxFilesPerBatch = limit; }
    int getDownloadStatus() const { return mDownloadStatus; }
    // --- end change feed ---
    // --- Download-queue and results threads (56F) ---
    // Starts the threads that empty the download queue for this run; none
    // after term until the next run.
    void startQueueThreads(SyncCacheDownloadFiles* files);
    void threadDownloadFromQueueHandler(SyncCacheDownloadFiles* files);
    void termThreadDownloadFromQueueIfWaiting(boost::thread* thread);
    void threadDownloadFileResponseHandler(DownloadRequestsQueue* queue, SyncCacheDownloadFiles* files);
    // An on-demand download's end, on the thread that finished it: records
    // a success and tells the callers waiting for the file (false when
    // recording failed). Background downloads end in handleDownloadResults.
    void updateFileDownloaded(bool success, DownloadFileTask_IF* task, SyncCacheWriter* writer,
                              SyncProgCallback* progress);
    void updateFileDownloadedSuccessfully(DownloadFileTask_IF* task, SyncCacheWriter* writer,
                                          SyncProgCallback* progress);
    static bool downloadSucceeded(DownloadFileTask_IF* task);
    // The rows of the batch's successful downloads in one commit (each in
    // its own when that fails, so that one bad row costs only its file),
    // then their knowledge, reports and waiters (results thread).
    void recordDownloadedFiles(const std::vector<std::unique_ptr<DownloadRequest>>& batch, SyncCacheWriter* writer);
    void writeDownloadedRow(DownloadFileTask_IF* task, SyncCacheWriter* writer);
    // The knowledge takes a recorded download's version, then its reports.
    void announceDownloaded(DownloadFileTask_IF* task, SyncProgCallback* progress);
    void endWaits(CloudFile* file, bool success);
    // A finished background download to the results thread, due at once
    // when an on-demand caller waits for its file.
    void handOverResult(DownloadRequest* request, DownloadRequestsQueue* queue);
    // One finished download's failure recorded (results thread).
    void handleDownloadResult(DownloadFileTask_IF* task);
    // The results of finished downloads: their rows committed first, then
    // their queue rows removed and the knowledge of their folders saved in
    // one transaction (results thread).
    void handleDownloadResults(const std::vector<std::unique_ptr<DownloadRequest>>& batch,
                               SyncCacheDownloadFiles* files);
    DownloadRequestsQueue* getRequestsQueue() { return mRequestsQueue.get(); }
    // Null when the task was made without a configuration database.
    OnDemandDownloadsStatus* getOnDemandStatus() { return mOnDemandStatus.get(); }
    ConcurrentDownloadManager& getConcurrentDownloadManager() { return mConcurrentDownloadManager; }
    size_t getInFlightCount();
    // --- end queue threads ---

    VersionConflictHandler& getVersionConflictHandler() { return mVersionConflictHandler; }
    CloudSyncConflictHandler* getConflictHandler() { return mConflictHandler.get(); }

    // --- Conflicts ---
    int handleConflicts(const ConflictCheck& check, SyncKnowledge& knowledge, ExceptionsRangeMap* exceptions,
                        bool skipStubCheck, ConflictVerdict& verdict) override;
    bool isLocalChange(CloudFile* portalFile, TransferFolder* folder);
    // A record of a version this device took in already, for a file whose
    // row here carries a later version (a parent folder the portal sends on
    // request while this device's rename of it is still on its way).
    bool isSupersededHere(CloudFile* portalFile, const CloudFile& localFile, TransferFolder* folder);
    // Whether no name below the folder's root reads the same as the one
    // asked for in another normalization form (FSUtils::getMacFullCloudName).
    bool fileExistsInSameCase(const std::string& root, const std::string& relative);
    // CaseConflict for a case or Unicode-form clash, else the version check.
    ConflictType checkConflicts(CloudFile* localFile, CloudFile* portalFile, SyncKnowledge& knowledge,
                                TransferFolder* folder, SyncCacheWriter* writer);
    bool fileCaseIsDifferent(CloudFile* a, CloudFile* b);
    // NoConflict, ModifyModify, ModifyDelete, DeleteDelete or VersionConflict
    // (the local change the cache missed is recorded first).
    ConflictType checkConflictsNoCaseConflict(CloudFile* localFile, CloudFile* portalFile, SyncKnowledge& knowledge,
                                              TransferFolder* folder, SyncCacheWriter* writer);
    // For a change without a live record: what lies at its path. updated:
    // the item was just recorded and a live record now exists.
    ConflictType checkConflictsWithFileSystem(TransferFolder* folder, CloudFile* portalFile, SyncCacheWriter* writer,
                                              bool removeStubFolder, bool& updated);
    // True when the portal's version wins.
    bool conflictResolution(CloudFile* localFile, CloudFile* portalFile, ConflictType type, TransferFolder* folder);
    // 1 when second (the incoming record) wins, 0 when first does.
    int fileChooser(CloudFile* first, CloudFile* second);
    static const char* getConflict(int type);
    bool filesHaveDifferentUniqueIDs(const std::string& localPath, CloudFile* record);
    // --- end Conflicts ---

    // --- Exceptions requests (59E): asks the portal again for the files
    // whose failure may have cleared. The exceptions thread sends at most one
    // "Get Exceptions" at a time; its reply is read by the change feed.
    // Starts the exceptions thread unless downloads are disabled or it runs.
    void startExceptionsThread();
    void SendExceptionsThread();
    // Writes and closes one request on a new sequence; its number.
    int createGetExceptionsQuery(CloudFS* cloudFS, std::map<long long, std::shared_ptr<TransferFolder>>& folders,
                                 std::vector<ExceptionsTypes::ExceptionType>& types, ExceptionsRangeMap* sent);
    bool hasExceptionsOfTypes(std::vector<ExceptionsTypes::ExceptionType>& types);
    // By type name, for the configuration command; main thread.
    void sendExceptionRequest(const std::string& name);
    // The monitor's notice that a condition of folder may have cleared.
    void onUpdate(TransferFolder* folder, ExceptionsTypes::ExceptionType type);
    void addExceptionRequestOfType(std::vector<ExceptionsTypes::ExceptionType>& types);
    bool isExceptionsRequestPending() const { return mExceptionsRequestPending; }
    bool needsExceptions() const { return mNeedExceptions; }
    friend class CloudSyncExceptionsTestAccess;
    // --- end exceptions requests ---

private:
    void termInternal(std::string reason);
    void termRunning(std::string& reason, std::unique_lock<std::recursive_mutex>& lock);
    static void termThread(std::unique_ptr<boost::thread>& thread);
    // Empties a queue-thread slot under mQueueThreadsMutex.
    std::unique_ptr<boost::thread> takeQueueThread(std::unique_ptr<boost::thread>& slot);
    // term's first step: the queue thread, and no new one until setRunning
    // starts a run. A feed starting meanwhile started it before, or starts
    // none.
    std::unique_ptr<boost::thread> closeQueueThreads();
    std::string localRoot(TransferFolder* folder);
    void reportProgressDeleted(TransferFolder* folder, CloudFile* file, const std::string& conflictText);
    void reportFileEnded(TransferFolder* folder, CloudFile* file, const std::string& message, eRSSyncStatus status);
    void recordSuccess(long long folderId, CloudFile* file, SyncKnowledge& knowledge, bool updateKnowledge);
    void recordFailure(long long folderId, CloudFile* file, ExceptionsRangeMap* handled, bool parentRetrieval,
                       ExceptionsTypes::ExceptionType type, const std::string& message);
    int applyDelete(TransferFolder* folder, CloudFile* file, CloudFile* localFile, bool pathChanged,
                    const std::string& conflictText, ExceptionsRangeMap* handled, SyncKnowledge& knowledge,
                    bool update, SyncCacheDownloadFiles* files);
    // A folder deleted elsewhere that still holds items here stays as a
    // change of this device: its own version, newer than the deletion, gives
    // what it holds a place at the portal again.
    void keepFolderThatStillHoldsItems(TransferFolder* folder, CloudFile* file, CloudFile* localFile,
                                    SyncKnowledge& knowledge, bool update, SyncCacheDownloadFiles* files);
    int applyRename(TransferFolder* folder, CloudFile* file, CloudFile* localFile, bool portalWon,
                    ExceptionsRangeMap* handled, SyncKnowledge& knowledge, bool update,
                    SyncCacheDownloadFiles* files);
    int applySame(TransferFolder* folder, CloudFile* file, CloudFile* localFile, ExceptionsRangeMap* handled,
                  SyncKnowledge& knowledge, bool update, SyncCacheDownloadFiles* files);
    bool createLocalDir(TransferFolder* folder, CloudFile* portalFile, const std::string& relative);
    // The item at relative differs from what the cache recorded for it.
    bool localItemChanged(TransferFolder* folder, const std::string& relative, CloudFile* localFile);
    // A population whose rename was refused; true when the directory ended
    // up populated.
    bool mergeIntoExisting(TransferFolder* folder, const std::string& path, const std::string& tempRelative,
                           CloudFile& record, SyncCacheDownloadFiles* files, SyncCacheReader* reader);

    std::atomic<bool> mDisableDownload{false};
    std::atomic<bool> mRunning{false};
    std::unique_ptr<std::recursive_mutex> mTaskMutex;
    std::unique_ptr<boost::condition_variable_any> mRunningCond;
    std::recursive_mutex mQueueMutex;
    boost::condition_variable_any mQueueCondition;
    VersionConflictHandler mVersionConflictHandler;
    std::vector<ExceptionsTypes::ExceptionType> mRequestedExceptionTypes;
    std::mutex mRequestedMutex;
    SyncManager* mSyncManager;
    SyncModuleServices* mSyncModule;
    SyncTransferServices* mCloudSync;
    SyncTaskProgCallback* mSyncProgress = nullptr;
    std::unique_ptr<CloudSyncConflictHandler> mConflictHandler;
    std::unique_ptr<boost::thread> mKnowledgeCleanupThread;
    // The queue and results threads' slots and whether a stop closed them
    // until the next run: the change feed fills them while the stopping
    // thread empties them.
    std::mutex mQueueThreadsMutex;
    bool mQueueThreadsClosed = false;
    std::unique_ptr<boost::thread> mDownloadQueueThread;
    std::unique_ptr<boost::thread> mResponseThread;
    std::unique_ptr<boost::thread> mExceptionsThread;
    DownloadManager mDownloadManager;
    ConcurrentDownloadManager mConcurrentDownloadManager;
    int mBackgroundDownloads;
    int mStreamReadAheadKB;
    std::mutex mDownloadsMutex;
    boost::condition_variable_any mDownloadsEmpty;
    // A stepwise download running and the callers waiting for it.
    struct DownloadsMapEntry {
        PendingSyncFile* task = nullptr;
        std::vector<DownloadCompletionCallback*> waiters;
    };
    std::map<FileGuid, DownloadsMapEntry, GuidComp> mDownloads;
    // The stub whose metadata the change feed is rewriting (GUID, GVSN).
    bool mHandledStubSet = false;
    FileGuidGvsn mHandledStub;
    std::atomic<int> mDownloadStatus{0};
    std::map<unsigned long long, PortalSyncKnowledgeData*> mPortalKnowledge;
    std::recursive_mutex mPortalKnowledgeMutex;
    boost::condition_variable_any mKnowledgeCleanupCond;
    std::vector<PortalSyncKnowledgeData*> mDeletedPortalSyncKnowledgeVector;
    std::atomic<bool> mQueueThreadWaiting{false};
    DownloadQueueCursor mQueueCursor;
    std::vector<LockPopulatePath*> mHandleFilesPathVector;
    // The batch's parent rows (transaction thread), and whether the record
    // in hand was a new file queued, after which they still hold.
    FeedParentRows mFeedParentRows;
    bool mRecordWasNewFile = false;
    int mMaxFilesPerBatch = 100000;
    // Written by the feed's thread, read by the download workers' conflict checks.
    mutable std::mutex mTransactionThreadLock;
    boost::thread::id mTransactionThread;
    std::unique_ptr<boost::condition_variable_any> mFeedCond;
    std::atomic<long long> mLastExceptionsTime{0};
    std::atomic<long long> mLastVersionConflictTime{0};
    std::atomic<long long> mLastLockedFolderTime{0};
    std::atomic<long long> mSendExceptionsInterval{3600};
    std::atomic<long long> mVersionConflictInterval{60};
    std::atomic<long long> mLockedFolderExceptionsInterval{600};
    std::unique_ptr<SyncRequests> mSyncRequests;
    // Change feed (56F): the scratch knowledge each folder of a reply is
    // read into; only the reply thread touches it.
    std::unique_ptr<PortalSyncKnowledge> mReplyKnowledge;
    // Download queue (56F).
    std::unique_ptr<DownloadQueueFile> nextQueuedFile(SyncCacheReader* reader, CloudFile& localFile);
    void endInFlight(CloudFile* file);
    void startQueuedDownload(DownloadQueueFile* row, CloudFile& localFile, SyncCacheDownloadFiles* files);
    void startStepwiseDownload(TransferFolder* folder, CloudFolder* cloudFolder, DownloadQueueFile* row,
                               CloudFile* localFile, SyncCacheDownloadFiles* files);
    std::unique_ptr<DownloadRequestsQueue> mRequestsQueue;
    std::unique_ptr<OnDemandDownloadsStatus> mOnDemandStatus;
    std::unique_ptr<boost::thread> mDownloadResultsThread;
    bool handleReplyFolder(TLVInputStream& folders, KolpReceiver* receiver, RequestData* request, FileSync* fileSync,
                           ManagementStatus* status, SyncCacheDownloadFiles* files, bool& allEqual);
    CloudFS* mCloudFS = nullptr;
    std::atomic<bool> mNeedWaitForChanges{true};
    std::atomic<bool> mNeedExceptions{true};
    std::atomic<bool> mExceptionsRequestPending{false};
    std::atomic<bool> mStopping{false};
    std::atomic<long long> mDiskSpaceLimit{LLONG_MAX};
    std::unique_ptr<CloudSyncExcpetionsQueue> mExceptionsQueue;
    std::atomic<long long> mWaitForChangesSentTime{0};
    int mFilesPerIteration;
    bool mDisableTransactions;
    int mBeginTransactionCounter = 0;
    // The folder of the transaction last begun (transaction thread).
    long long mTransactionFolderId = 0;
    bool mRolledBack = false;
    int mTransactionFiles = 0;
    unsigned long long mTransactionBytes = 0;

    friend class CloudSyncDownloadTaskTestAccess;
};
