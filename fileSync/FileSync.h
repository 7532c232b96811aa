#pragma once
// Moves files up to the portal's cloud file system chunk by chunk, over one
// transfer connection's CloudFS. The upload is a pipeline of three threads
// that meet in two bounded maps:
//  - UploadFile (the caller's thread) chunks a file in parts of at most a
//    map file's worth, files each part in the part map under the sequence
//    number of its missing-chunks request and sends the request;
//  - the sender thread takes each missing-chunks reply, reads the missing
//    chunks back from the file, checks and sends them, and files every
//    chunk request (and a file's closing commit) in the commit map;
//  - the commit thread takes each reply of those and records the files,
//    writing their cache rows a batch at a time (CommittedRows).
// At most 100 parts and 1000 block and commit requests are outstanding.
//
// Backup mode: the backup thread manager starts threadSendMissingBlocks and
// threadBackupCommitFiles after initThreads; they end when the upload is
// finished and the maps run empty. Cloud-sync mode: initParamsForCloudSync
// readies a run, startThreadsForCloudSync starts threads that loop until
// signalStopThreads/waitForThreads, and each upload ends with
// waitForFileUpload. The owner stops the threads before it
// deletes the object. The CloudFS, folder, callbacks and handlers are
// borrowed and must outlive the threads.
#include "common/Exception.h"
#include "fileSync/ChunkHasher.h"
#include "fileSync/ChunkSource.h"
#include "fileSync/ChunkToFetch.h"
#include "fileSync/CloudFS.h"
#include "fileSync/CommitFileData.h"
#include "fileSync/DownloadSyncServices.h"
#include "fileSync/FileDownload.h"
#include "fileSync/FileMap.h"
#include "fileSync/FileUpload.h"
#include "fileSync/eOverwriteMode.h"
#include "fileSync/LimitedBlockingChunkListMap.h"
#include "fileSync/ReplyDrainer.h"
#include "fileSync/SequenceCallback.h"
#include "fileSync/StreamBuilder.h"
#include "fileSync/SyncProgCallback.h"
#include "fileSync/SyncedMarks.h"
#include "fileSync/UploadFileData.h"

#include <boost/shared_ptr.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <functional>
#include <thread>
#include <vector>

class BackupThreadManagerIface;
class BlockPreparer;
class Chunk;
class CloudCache;
class CloudFile;
class CloudFolder;
class CloudFS;
class CommittedRows;
class EncryptHandlerFactory;
class File;
class FileConflictHandler;
class FileLockedHandler;
class KolpReceiver;
class LocalFS;
class ManagementStatus;
class MissingChunksReplyBase;
class PortalErrorHandler;
struct PlacedItem;
struct PreparedBlock;
class SyncCacheReader_IF;
class SyncCacheWriter_IF;
class TargetFolder;
class TargetFolderCache;
class TLVInputStream;

class FileSync {
public:
    static constexpr size_t kMaxCommitRequests = 1000;
    // Progress is reported once this many file bytes have passed.
    static constexpr long long kProgressStep = 102399;
    // The pause before the sender waits for a missing-chunks reply again
    // after the wait failed.
    static constexpr std::chrono::seconds kReplyRetryPause{1};
    // While this many missing-chunks requests are out unanswered, the portal
    // has work in hand: the requests written meanwhile, and the sender's
    // blocks and commits, wait in the connection's buffer for one flush.
    static constexpr int kQueriesInFlight = 16;

    // maxChunksInMemoryKB bounds the chunks read ahead of the sender
    // (BlockPreparer::memoryLimitFor).
    FileSync(CloudFS* cloudFS, EncryptHandlerFactory* factory, int maxChunksInMemoryKB,
             FileLockedHandler* fileLockedHandler, bool portalSupportsMultipleUploads);
    ~FileSync();
    FileSync(const FileSync&) = delete;
    FileSync& operator=(const FileSync&) = delete;

    // Backup mode (the manager's thread).
    void initThreads();
    void stopBackupThreads();
    void threadSendMissingBlocks(BackupThreadManagerIface* manager, SyncProgCallback* callback, std::string name);
    void threadBackupCommitFiles(BackupThreadManagerIface* manager, SyncProgCallback* callback, std::string name);

    // Cloud-sync mode (the sync engine's control thread).
    // Empties the maps and clears the statuses, for a new run or, one file
    // at a time, a new file: never while a file is in flight.
    void initParamsForCloudSync();
    // Starts the threads that do not run and leaves the maps alone: threads
    // that run may be carrying a file whose reply is still to come.
    void startThreadsForCloudSync(SyncProgCallback* callback, SyncCacheWriter_IF* writer,
                                  PortalErrorHandler* errorHandler);
    void signalStopThreads();
    void waitForThreads();

    void setUploadFinished();
    int waitForRequests();
    int waitForFileUpload();
    bool isUploadFailed();

    // The caller's thread, one file at a time. file.cloudFile->mFileInfo is
    // the entry as the caller read it for the record (lstat fields and type):
    // the file fails when what is read differs from it.
    int UploadFile(const FileUpload& file, SyncProgCallback* callback, CloudCache* cache,
                   boost::shared_ptr<FileSyncStatistics>& stats);
    // Cuts source from offset into at most a map file's worth of chunks,
    // hashing them with the calling thread's own hasher; any thread.
    bool createChunkList(const ChunkSource& source, ChunkHasher& hasher, long long& offset, ChunkList& list,
                         char* mapName, FileSyncStatistics* statistics, SyncProgCallback* callback,
                         eRSSyncStatus& status);

    // The cloud-sync commit thread's marks of committed uploads; any thread
    // may take the portal's word for one (SyncedMarks::takeWord).
    SyncedMarks& syncedMarks() { return mSyncedMarks; }
    // Returns once every commit sent has its reply handled and its mark in
    // the sync cache, or once giveUp or a stop is set; any thread. The portal
    // stores a file before it answers the commit, so until then the cache
    // still shows as unsynced a version the portal holds.
    void waitUntilCommitsSettled(const std::atomic<bool>& giveUp);
    // Wakes waitUntilCommitsSettled to look at its giveUp again.
    void wakeCommitWaiters();

    // The list of files being uploaded; any thread.
    void getUploadFileList(std::map<int, UploadFileData>& out);
    void deleteFileFromUploadList(int txId);
    void clearUploadFiles();
    // Lists a file that a lost link or the run's stop cut off (nothing when
    // the name is empty), so that a resumed run sends it again.
    void addToUploadList(const std::string& uploadName);
    void updateNumBytesSent(int txId, long long bytes);

    // Download: map lists, map files and chunks. The pending gets, buffers
    // and counters are the caller's (one download); receivers obtained here
    // are closed before the operation returns.
    void getMapFileName(CloudFolder* folder, const std::string& snapshot, const std::string& path,
                        const std::string& name, std::vector<FileMap>& maps);
    void getMapFileNameByGuid(CloudFolder* folder, const FileGuid& guid, std::vector<FileMap>& maps);
    static void handleMapFileNameReply(KolpReceiver& receiver, const std::string& name, std::vector<FileMap>& maps);
    // The map list of one Get Metadata reply.
    static void readMapList(TLVInputStream& reply, const std::string& name, std::vector<FileMap>& maps);
    // Throws "Map file data is incorrect" when the records do not hash to name.
    void readMapFile(CloudFolder* folder, const std::string& name, ChunkList& list);
    // The same on the reply of a map-file Block Get already sent; closes it.
    static void readMapFileReply(const CloudFolder& folder, const std::string& name, KolpReceiver& receiver,
                                 ChunkList& list);
    static void parseMapFile(const CloudFolder& folder, const std::string& name, const std::string& records,
                             ChunkList& list);
    int getChunkFromPeer(CloudFolder* folder, const char* chunkId, char* buffer, int capacity);
    int getChunkFromPeerByKey(CloudFolder* folder, const std::string& key, char* buffer, int capacity);
    // 0 while the pipeline is not full; else the bytes of one finished get,
    // described in out.
    int getChunkFromPeerAsync(CloudFolder* folder, const char* chunkId, long long position, char* buffer,
                              RestoreChunkData& out, int capacity, std::vector<RestoreChunkData>& pending);
    int getChunkFromPeerByKeyAsync(CloudFolder* folder, const std::string& key, long long position, char* buffer,
                                   RestoreChunkData& out, int capacity, std::vector<RestoreChunkData>& pending);
    // The reply of any pending get, 0 when none is pending. Every get made by
    // identifier is checked against it.
    int readBlockGetReply(CloudFolder* folder, char* buffer, RestoreChunkData& out, int capacity,
                          std::vector<RestoreChunkData>& pending);
    // Throws "Received an invalid chunk" when check is set and the bytes hash
    // to another identifier.
    int readGetChunkReply(CloudFolder* folder, const char* chunkId, KolpReceiver& receiver, char* buffer, int capacity,
                          bool check);
    // The same on a reply already opened.
    int readChunkReply(const CloudFolder& folder, const char* chunkId, TLVInputStream& reply, char* buffer,
                       int capacity, bool check);
    void resetBlockGetReply(std::vector<RestoreChunkData>& pending);
    static void writeChunk(const char* chunkId, char* data, int length, long long position, OutputStream* output,
                           FileSyncStatistics& statistics, long long& written, int mockMode);
    int getChunkFromCloud(const ChunkToFetch& chunk, char* buffer, int capacity, OutputStream* output,
                          FileSyncStatistics& statistics, long long& written, long long& fetched,
                          std::vector<RestoreChunkData>& pending);
    // 4 when the local file changed: it no longer holds the chunk there.
    static int getChunkFromFile(CloudFolder* folder, const ChunkData& local, long long position, char* buffer,
                                OutputStream* output, FileSyncStatistics& statistics, InputStream* localStream,
                                long long& written, int mockMode);
    int updateStatus(SyncProgCallback* callback, bool discardPending, long long& written, long long& fetched,
                     std::vector<RestoreChunkData>& pending);

    // Rebuilds one cloud file under file.localFS's root (see
    // DownloadFile.cpp); sync is all null for a restore. conflictDropped
    // tells whether an identical local file in conflict was dropped; placed,
    // when given, receives the regular file put at the name.
    int DownloadFile(const FileDownload& file, const DownloadSyncServices& sync, SyncProgCallback* callback,
                     FileSyncStatistics& statistics, bool& conflictDropped, std::vector<RestoreChunkData>& pending,
                     PlacedItem* placed = nullptr);
    // The folder of path, opened under fs's root; made unless for the sync.
    // Through folders, when given (its root fs's), which may hand out the
    // folder it has open.
    static std::shared_ptr<const TargetFolder> preparePath(const std::string& path, LocalFS* fs,
                                                           CloudFile* cloudFile, bool sync,
                                                           TargetFolderCache* folders = nullptr);
    static bool shouldNotOverwrite(CloudFile* cloudFile, File* local, eOverwriteMode mode);
    // Null when the local file does not exist.
    static std::unique_ptr<InputStream> getLocalFileStream(const TargetFolder& folder, const std::string& name,
                                                           const std::string& fullName);
    static void getFileInfoAndThrowIfChanged(FileConflictHandler* handler, CloudFile* oldCloudFile,
                                             const std::string& fullName, FSUtils::FileInfo& info);
    static void moveTmpFileToActualThrowOnError(const TargetFolder& from, const std::string& tempName,
                                                const TargetFolder& to, const std::string& targetName,
                                                const std::string& target);
    // The same for a file new here: false, with both left in place, when
    // something took targetName meanwhile.
    static bool moveTmpFileToNewThrowOnError(const TargetFolder& from, const std::string& tempName,
                                             const TargetFolder& to, const std::string& targetName,
                                             const std::string& target);
    // False when the mode, owner or an extended attribute could not be set.
    // descriptor: the file open, for the owner and mode; -1: by name.
    static bool setXAttributesFromCloud(const TargetFolder& folder, const std::string& name, CloudFile* cloudFile,
                                        bool isRestore, bool restoreAttributes, int descriptor = -1);
    // Reads the rest of an abandoned reply on a thread of its own, so the
    // transfer sequence still completes; both are taken.
    void clearInputStream(std::unique_ptr<TLVInputStream>& reader, std::unique_ptr<KolpReceiver>& receiver);

    int updateCloudByteTransfer(int bytes, FileSyncStatistics& statistics, long long* total);
    static std::string addTimeStamp(const std::string& name, long long timeMs);

    // Read-only views for the owner and tests.
    CloudFS* getCloudFS() const { return mCloudFS; }
    int getSenderStatus();
    int getCommitStatus();
    int getLastFileStatus() const { return mLastFileStatus; }
    int getPortalErrorCode();
    bool isStopped() const { return mStop; }
    // Handed to the conflict handler of every later download; borrowed, may
    // be null (the handler then gets none). Set before downloads start.
    void setManagementStatus(ManagementStatus* status) { mManagementStatus = status; }
    ManagementStatus* getManagementStatus() const { return mManagementStatus; }
    bool hasSenderThread();
    bool hasCommitThread();
    // The most bytes of chunks read ahead of the sender at once so far.
    size_t peakChunkBytesInHand() const;
    StreamBuilder* getStreamBuilder() { return mStreamBuilder.get(); }

    class GetMissingBlocksSequencesCallback;
    class CommitTransactionSequencesCallback;

private:
    class Download;
    class InHand;
    class MissingChunkFeed;
    class RecordInHand;
    friend class GetMissingBlocksSequencesCallback;
    friend class CommitTransactionSequencesCallback;

    // Wakes every waiter of both maps without losing a wake-up.
    void wakeAll();
    void deleteSenderThread();
    void deleteCommitThread();
    // Starts body with all signals blocked in the new thread.
    static std::unique_ptr<std::thread> startThread(std::function<void()> body);

    // Upload helpers.
    int commitEntryWithoutContent(CloudFolder* folder, CloudFile* file, SyncProgCallback* callback, CloudCache* cache,
                                  boost::shared_ptr<FileSyncStatistics>& stats, bool report, const char* stopTrace,
                                  const std::string& uploadName);
    bool currentFileFailed();
    // The file in UploadFile now has this transaction id (or its first
    // request's number); returns the key the file is listed under.
    int setCurrentTransaction(int txId, const std::string& uploadName);
    // Under mUploadListMutex: the key itself, unless another file's entry
    // holds it; then a free key below every key.
    int listKeyFor(int key, const std::string& uploadName) const;
    std::unique_ptr<CommitFileData> makeFileCommit(int seq, int txId, int listKey, CloudFolder* folder,
                                                   const UploadedFile& file, const UploadReporting& reporting,
                                                   const tDateTime& time);
    // Waits for room in the commit map, files the record and asks for its
    // commit; false on a stop. A request that throws takes its record back.
    bool requestFileCommit(std::unique_ptr<CommitFileData> record, CloudFolder* folder,
                           KolpSender::Flush flush = KolpSender::Flush::Now);
    // Ends the asking for a record filed before its request: once sent, the
    // committer may wait for its reply; a record whose request threw goes,
    // as no reply comes for it.
    void commitAsked(int seq, bool sent);
    // Holding the commit mutex in lock: waits until the map has room or the run stops.
    void waitForCommitRoom(std::unique_lock<std::mutex>& lock);

    // Sender.
    void sendMissingBlocks(BackupThreadManagerIface* manager, SyncProgCallback* callback, std::string name,
                           PortalErrorHandler* errorHandler, SyncCacheReader_IF* reader);
    // Handles one reply; false when the loop must end.
    bool sendPart(KolpReceiver* receiver, std::unique_ptr<SeqData>& part, BackupThreadManagerIface* manager,
                  SyncProgCallback* callback, const std::string& name, long long& total);
    void threadCloudSyncSendMissingBlocks(SyncProgCallback* callback, PortalErrorHandler* errorHandler,
                                          SyncCacheReader_IF* reader);
    KolpReceiver* WaitForGetMissingBlocksReply();
    // Under mSeqMutex: true when fewer than kQueriesInFlight parts have a
    // request on the wire, so that what is buffered must go out now; the
    // buffered requests then count as sent.
    bool claimQueryFlush();
    int sendChunkToPeer(CloudFolder* folder, int txId, const PreparedBlock& block, MissingChunksReplyBase* reply);
    bool SeqDataCompleted(std::unique_ptr<SeqData>& part, int lastIndex, long long progressBytes, long long& total,
                          std::string& message);
    // Sends the commit of the file whose last part this is.
    bool commitFile(const SeqData& last, std::string& message);
    // True while a part of the file still waits in the map for its reply.
    bool partsOfFileWaiting(int listKey);
    void stopSendingBlocks(const std::string& message, bool report, std::unique_ptr<SeqData>& part,
                           BackupThreadManagerIface* manager, SyncProgCallback* callback, const std::string& name);
    void handleFileException(bool report, std::unique_ptr<SeqData>& part, eRSSyncStatus status,
                             const std::string& message, const std::string& name, BackupThreadManagerIface* manager,
                             SyncProgCallback* callback, int id, bool skipSyncReport);
    void removeSeqData(std::unique_ptr<SeqData>& part);
    void handleSendMissingBlocksException();
    void handleSendMissingBlocksException(int code, const std::string& message);
    bool partReport(const SeqData* part, BackupThreadManagerIface* manager) const;

    // Commit.
    void threadCommitFiles(BackupThreadManagerIface* manager, SyncProgCallback* callback, std::string name,
                           SyncCacheWriter_IF* writer);
    void threadCloudSyncCommitFiles(SyncProgCallback* callback, SyncCacheWriter_IF* writer,
                                    PortalErrorHandler* errorHandler);
    void commitFiles(BackupThreadManagerIface* manager, SyncProgCallback* callback, std::string name,
                     SyncCacheWriter_IF* writer, PortalErrorHandler* errorHandler);
    void commitReply(KolpReceiver* receiver, std::unique_ptr<CommitFileData>& record, bool report,
                     BackupThreadManagerIface* manager, const std::string& name, CommittedRows& rows);
    void removeCommitData(std::unique_ptr<CommitFileData>& record);
    void handleCommitException(bool report, std::unique_ptr<CommitFileData>& record, eRSSyncStatus status,
                               const std::string& message, const std::string& name, BackupThreadManagerIface* manager,
                               SyncProgCallback* callback, int id);
    void handleCommitException_internal(bool report, CommitFileData* record, eRSSyncStatus status,
                                        const std::string& message, const std::string& name,
                                        BackupThreadManagerIface* manager, SyncProgCallback* callback, int id);
    void mCommitTransactionSeqsClear();
    void handleCommitFilesException();

    CloudFS* mCloudFS;
    std::atomic<CloudFolder*> mCloudFolder{nullptr};
    std::unique_ptr<StreamBuilder> mStreamBuilder;
    // Checks and makes the sender's chunks on threads of its own.
    std::unique_ptr<BlockPreparer> mPreparer;
    // UploadFile's, so one file at a time, and kept from file to file: a
    // fresh HMAC context looks its digest up again, twice for every file.
    ChunkHasher mUploadHasher;
    std::unique_ptr<std::thread> mSenderThread;
    std::unique_ptr<std::thread> mCommitThread;
    std::recursive_mutex mThreadMutex;
    std::atomic<bool> mStop{false};
    std::atomic<bool> mUploadFinished{false};
    std::atomic<bool> mSenderFinished{false};

    std::mutex mSeqMutex;
    std::condition_variable mSeqCond;
    LimitedBlockingChunkListMap mSeqDataMap;
    // Parts the sender has taken out of the map and not finished: the
    // waits count them as outstanding.
    int mPartsInHand = 0;
    // Missing-chunks requests UploadFile left in the connection's buffer
    // since the last flush that was meant to send them.
    int mQueriesBuffered = 0;
    // The sender waits for a missing-chunks reply: a request buffered now
    // may be the one it needs.
    bool mSenderAwaitsReply = false;
    // Last parts whose replies came before those of earlier parts of their
    // file, by list key: the portal answers in any order, and a commit
    // before every block of the file is sent names chunks it never got.
    // The sender thread's own.
    std::map<int, std::unique_ptr<SeqData>> mCommitsAfterParts;
    int mSenderStatus = 0;
    int mPortalErrorCode = 0;
    std::string mPortalErrorMsg;

    std::mutex mCommitMutex;
    std::condition_variable mCommitCond;
    std::map<int, std::unique_ptr<CommitFileData>> mCommitTransactionSeqs;
    int mRecordsInHand = 0;
    // Records filed whose requests are still being made: no reply is due for them yet.
    size_t mCommitsBeingAsked = 0;
    int mCommitStatus = 0;
    std::atomic<int> mLastFileStatus{0};
    SyncedMarks mSyncedMarks;

    std::mutex mUploadListMutex;
    bool mPortalSupportsMultipleUploads;
    std::map<int, UploadFileData> mUploadFiles;
    bool mCurrentFileFailed = false;
    int mCurrentTxId = -1;
    // The key the file in UploadFile is listed under. It differs from its
    // id when another file's entry held that number: a resumed run's new
    // link numbers its requests from the start again while the entries the
    // lost link left are still listed.
    int mCurrentListKey = -1;
    std::atomic<bool> mSenderThreadExited{false};
    std::atomic<bool> mCommitThreadExited{false};
    FileLockedHandler* mFileLockedHandler;
    std::atomic<ManagementStatus*> mManagementStatus{nullptr};
    // Last: its destructor waits for the drains before anything else goes.
    ReplyDrainer mReplyDrainer;
};

class FileSync::GetMissingBlocksSequencesCallback : public SequenceCallback {
public:
    explicit GetMissingBlocksSequencesCallback(FileSync* owner) : mOwner(owner) {}
    void getSequences(std::vector<int>& out) override;

private:
    FileSync* mOwner;
};

class FileSync::CommitTransactionSequencesCallback : public SequenceCallback {
public:
    explicit CommitTransactionSequencesCallback(FileSync* owner) : mOwner(owner) {}
    void getSequences(std::vector<int>& out) override;

private:
    FileSync* mOwner;
};

// A symbolic link's target text as an in-memory stream, any other file's
// own stream; null when neither opens. The caller owns the stream.
InputStream* getFileInputStream(LocalFS* localFS, File* file);
