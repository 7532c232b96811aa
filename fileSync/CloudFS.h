#pragma once
// The agent's client of the portal's cloud file system. Every operation is
// one device request sequence on the bound SyncDispatcher carrying one TLV
// message, and for most one reply message on the same sequence number.
//
// One CloudFS per transfer connection owner (backup module, sync engine),
// kept across reconnects: the owner rebinds it with setSyncDispatcher and
// unbinds it when the connection ends, and passes the portal version after
// every sign-in. Shared by the owner's threads; the mutex guards only the
// dispatcher pointer. BlockPut and the missing-chunks requests use single
// digest and cipher streams: one of each at a time (the uploader's locks).
// Receivers and iterators handed out belong to the caller.
#include "common/Semaphore.h"
#include "common/StringUtils.h"
#include "db/DataSet.h"
#include "fileSync/CloudFilesIterator.h"
#include "fileSync/BlockPayload.h"
#include "fileSync/ExceptionsRangeMap.h"
#include "fileSync/FileGuid.h"
#include "fileSync/KolpSender.h"
#include "fileSync/MD5Stream.h"
#include "fileSync/SequenceCallback.h"
#include "fileSync/SyncDispatcherHold.h"
#include "fileSync/TransactionFile.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class ChunkList;
class CloudCache;
class CloudCacheIterator;
class CloudFolder;
class CloudSyncCounters;
class CloudTransactionIface;
class EncryptHandlerFactory;
class KolpReceiver;
class MissingChunksReplyBase;
class MissingChunksReplyBlockList;
class MissingChunksReplyDirect;
class SyncKnowledge_IF;
class SyncProgCallback;
class SyncReplyHandler_IF;
class ThrottledOutputStream;
class TLVInputStream;
class TLVOutputStream;

// How the portal answers missing-chunks queries; 2: a plain block list.
enum CloudStorageDirectMode { CLOUD_STORAGE_DIRECT_OFF = 0, CLOUD_STORAGE_DIRECT_ON = 1, CLOUD_STORAGE_BLOCK_LIST = 2 };

enum eBlockType { BLOCK_TYPE_CHUNK = 0, BLOCK_TYPE_MAP_FILE = 1 };

// The error id reported with a failed sync upload.
enum MessageErrorTagID { MSG_ERROR_UPLOAD_FAILED = 1000 };

// One outstanding chunk get of a pipelined download.
struct RestoreChunkData {
    int seq = -1;
    char chunkId[20] = {};
    long long position = 0;
    // Asked for by a key text, which is no chunk identifier to check against.
    bool byKey = false;
};

class CloudFS {
public:
    // Message types of the catalogue.
    enum MsgType {
        MSG_BLOCK_PUT = 30,
        MSG_BLOCK_COMMIT = 35,
        MSG_BLOCK_GET = 40,
        MSG_BLOCK_GET_DIRECT = 45,
        MSG_START_FILE_TRANSACTION = 50,
        MSG_GET_MISSING_CHUNKS = 60,
        MSG_GET_MISSING_CHUNKS_2 = 65,
        MSG_COMMIT_FILE_TRANSACTION = 70,
        MSG_START_SNAPSHOT = 90,
        MSG_END_SNAPSHOT = 100,
        MSG_GET_CURRENT_SNAPSHOT = 110,
        MSG_DELETE_FILE = 120,
        MSG_GET_METADATA = 135,
        MSG_GET_METADATA_BY_GUID = 136,
        MSG_SET_FOLDER = 140,
        MSG_LIST_SNAPSHOTS = 150,
        MSG_GZIP_FULL_LIST = 170,
        MSG_GZIP_LIST = 180,
        MSG_DELETE_FILES_LIST = 190,
        MSG_FILE_GET = 200,
        MSG_FILE_GET_BY_GUID = 201,
        MSG_WAIT_FOR_CHANGES = 210,
        MSG_GET_EXCEPTIONS = 215,
        MSG_GET_SYNC_CLOUD_FILE = 230,
        MSG_COMMIT_FILE_TRANSACTION_V4 = 250,
        MSG_UPLOAD_FAILED = 252,
        MSG_GET_PORTAL_KNOWLEDGE = 255,
    };
    // Tags of the cloud file system's messages.
    enum Tag {
        TAG_NAME = 200,
        TAG_PATH = 201,
        TAG_SNAPSHOT = 202,
        TAG_MD5 = 203,
        TAG_DATA = 204,
        TAG_FOLDER_NAME = 207,
        TAG_ERROR_TEXT = 208,
        TAG_ATTRIBUTES = 212,
        TAG_RESULT_CODE = 213,
        TAG_RESULT_MESSAGE = 214,
        TAG_FOLDER_PATHS = 215,
        TAG_FILES = 216,
        TAG_GUID_VERSION = 218,
        TAG_GVSN_VERSION = 219,
        TAG_DELETED = 220,
        TAG_VERSIONS_VECTOR = 221,
        TAG_SINGLE_EXCEPTIONS = 222,
        TAG_CHANGE_TEXT = 223,
        TAG_DATASET_XML = 224,
        TAG_GUID_DEVICE = 225,
        TAG_GVSN_DEVICE = 226,
        TAG_MODIFIED_TIME = 227,
        TAG_MAP_LIST = 228,
        TAG_MAP_NAME = 229,
        TAG_MAP_MARKER = 230,
        TAG_COVERED_BYTES = 231,
        TAG_RANGE_EXCEPTIONS = 232,
        TAG_FOLDER_LIST = 234,
        TAG_FOLDER_ID = 235,
        TAG_FOLDER_DATA = 236,
        TAG_STORAGE_URL = 237,
        TAG_DIRECT_REPLY = 238,
        TAG_BLOCK_LIST_REPLY = 239,
    };
    static constexpr long kReplyTimeout = 3600;
    static constexpr long kListReplyTimeout = 86400;
    static constexpr long kNoReplyTimeout = 0;
    static constexpr int kDefaultMaxBufferedRequests = 100;

    // The dispatcher and throttle stay their owners'; the factory must
    // outlive the client.
    CloudFS(SyncDispatcher* dispatcher, int maxBufferedRequests, ThrottledOutputStream* uploadThrottle,
            EncryptHandlerFactory* encryptFactory, int chunkRequestSlots);
    ~CloudFS();
    CloudFS(const CloudFS&) = delete;
    CloudFS& operator=(const CloudFS&) = delete;

    // Binding and version.
    void setSyncDispatcher(SyncDispatcher* dispatcher);
    void unsetSyncDispatcher();
    bool isSyncDispatcher();
    void setPortalVersion(std::string version);
    int getRequestNextSeq();
    // Sends the requests closed with KolpSender::Flush::Later, on the link
    // they were written to: when that link is lost, IOException, as their
    // own flush would have thrown. Any thread.
    void flushRequests();
    // Lets go of the link the sender's unflushed requests sit on, unsent:
    // the sender ends, and what it left unsent is sent again by a later run.
    void forgetBufferedRequests();

    bool portalHasGuids() const { return mPortalHasGuids; }
    bool portalV4() const { return mPortalV4; }
    bool portalMissingChunksV2() const { return mPortalMissingChunksV2; }
    const std::string& getPortalVersion() const { return mPortalVersion; }
    void setWithAdditionalAttributes(bool on) { mWithAdditionalAttributes = on; }
    bool withAdditionalAttributes() const { return mWithAdditionalAttributes; }
    void setDownloadByGuid(bool on) { mDownloadByGuid = on; }
    bool downloadByGuid() const { return mDownloadByGuid; }
    void setDirectStorageMode(CloudStorageDirectMode mode) { mDirectStorageMode = mode; }
    CloudStorageDirectMode getDirectStorageMode() const { return mDirectStorageMode; }
    int getMaxBufferedRequests() const { return mMaxBufferedRequests; }
    // The sync engine's limit of concurrent chunk requests; never taken here.
    Semaphore* getChunkThrottle() { return mChunkThrottle.get(); }

    // Request and reply functions; each throws when no dispatcher is bound or
    // the dispatcher gives nothing.
    KolpSender* createSyncRequest(SyncReplyHandler_IF* handler, int seq, int queue);
    KolpSender* createThrottledSyncRequest(int seq, int queue);
    // Sends the requests held back first when the reply of seq is not in
    // yet: no caller waits on a request still in the buffer.
    KolpReceiver* createSyncReply(int seq);
    KolpReceiver* createSyncReplyMulti(int queue);
    KolpReceiver* createSyncReplyMulti(SequenceCallback* callback);
    // After a sequence joined a set that a createSyncReplyMulti waits on.
    void syncSequencesNamed();
    // Whether a reply waits on the reply queue; false without a dispatcher.
    bool isSyncReplyMultiWaiting(int queue);
    KolpReceiver* getSyncRequest(int seq);
    KolpSender* createSyncResponse(int seq);

    // Snapshots and file transactions.
    int StartSnapshotTransaction(CloudFolder* folder, CloudTransactionIface* transaction, SyncProgCallback* callback);
    DataSet EndSnapshotTransaction(CloudFolder* folder, const std::string& rc, const std::string& msg, bool wantResult);
    std::string GetCurrentSnapshot(CloudFolder* folder);
    void GetListSnapshots(CloudFolder* folder, std::map<long long, std::string>& snapshots);
    void GetListSnapshots(CloudFolder* folder, std::vector<std::string>& snapshots);
    int StartTransaction(CloudFolder* folder, const TransactionFile& file);
    void StartTransactionRequest(CloudFolder* folder, const TransactionFile& file, TLVOutputStream* out,
                                 bool attributesAsTag);
    // With Flush::Later the request waits in the connection's buffer, as a
    // block's does, until flushRequests or a later flush sends it.
    int GetMissingChunksRequest(int seq, CloudFolder* folder, int txId, int mapIndex, std::string mapName,
                                ChunkList* chunks, KolpSender::Flush flush = KolpSender::Flush::Now);
    int GetMissingChunksRequest2(int seq, CloudFolder* folder, int mapIndex, std::string mapName, ChunkList* chunks,
                                 const TransactionFile& file, KolpSender::Flush flush = KolpSender::Flush::Now);
    void GetMissingBlockRequestHelper(TLVOutputStream* out, CloudFolder* folder, std::string mapName, ChunkList* chunks,
                                      int txId, int mapIndex);
    // Owned by the caller; the receiver stays the caller's too.
    MissingChunksReplyBase* GetMissingChunksReply(KolpReceiver* receiver, int& txId, bool readTxId,
                                                  CloudStorageDirectMode mode);
    static MissingChunksReplyBlockList* readBlockChunksInfo(TLVInputStream* in);
    static MissingChunksReplyDirect* readBlockChunksUrlInfo(TLVInputStream* in);
    int CommitTransactionRequest(int seq, CloudFolder* folder, int txId, int finalMarker,
                                 KolpSender::Flush flush = KolpSender::Flush::Now);
    void CommitTransactionReply(int seq);
    void CommitTransactionReply(KolpReceiver* receiver);
    void CommitTransaction(CloudFolder* folder, int txId, int finalMarker);
    // Only logs on failure.
    // Names the GVSN only.
    void sendToPortalFileUploadFailed(const FileGuidGvsn& guidGvsn, MessageErrorTagID id);

    // Blocks, file gets and map files.
    int BlockPut(int seq, CloudFolder* folder, int txId, std::string chunkId, char* data, int length, char* iv);
    // The same with data made ahead, on any thread (BlockPayloadWriter);
    // with Flush::Later the caller flushes before it waits for anything.
    int BlockPut(int seq, CloudFolder* folder, int txId, const std::string& chunkId, const BlockPayload& payload,
                 KolpSender::Flush flush);
    int BlockCommitDirectStorageAccess(int seq, CloudFolder* folder, int txId, std::string chunkId, int length);
    KolpReceiver* BlockGetReplyNow(CloudFolder* folder, const std::string& name, eBlockType type);
    int BlockGetAsync(CloudFolder* folder, const std::string& name, eBlockType type, SyncReplyHandler_IF* handler,
                      bool directAccess);
    int createAndSendRequest(CloudFolder* folder, const std::string& name, eBlockType type, SyncReplyHandler_IF* handler,
                             bool directAccess);
    // Null while fewer than getMaxBufferedRequests() gets are pending.
    KolpReceiver* BlockGet(CloudFolder* folder, const std::string& name, eBlockType type, long long position,
                           RestoreChunkData* out, std::vector<RestoreChunkData>& pending, bool byKey = false);
    // Null at once when nothing is pending.
    KolpReceiver* readBlockGetReply(RestoreChunkData* out, std::vector<RestoreChunkData>& pending);
    KolpReceiver* FileGet(CloudFolder* folder, std::string path, std::string name, std::string snapshot,
                          long long first, long long size);
    KolpReceiver* FileGetByGUID(CloudFolder* folder, const FileGuid& guid);
    // With a handler: null, the handler gets the reply.
    KolpReceiver* GetMapFileName2(CloudFolder* folder, std::string path, std::string name, std::string snapshot,
                                  SyncReplyHandler_IF* handler);
    KolpReceiver* GetMapFileNameByGUID(CloudFolder* folder, const FileGuid& guid, SyncReplyHandler_IF* handler);

    // Listings.
    class FilesIterator;
    int DeleteFile(CloudFolder* folder, std::string path, std::string name);
    int SetFolder(std::string folderName);
    FilesIterator* GZipList(CloudFolder* folder, std::string path, std::string snapshot, bool recursive);
    FilesIterator* GZipFullList(CloudFolder* folder, const std::vector<std::string>& folderPaths,
                                const std::vector<std::string>& filePaths, std::string snapshot, bool recursive);
    // Strips one leading and one trailing separator in place; "/" becomes "".
    static std::string removeDirSeperator(std::string& path);
    FilesIterator* getSyncCloudFile(long long folderId, std::vector<std::string> paths, SyncKnowledge_IF& portalKnowledge);
    int sendGetPortalKnowledgeRequest(long long folderId);
    void getPortalKnowledge(long long folderId, SyncKnowledge_IF& knowledge);
    static void readVersionsVectorFromPortal(TLVInputStream* in,
                                             std::map<std::string, long long, case_insensitive_less>& versions);
    static void sendVersionsVectorToPortal(TLVOutputStream* out,
                                           const std::map<std::string, long long, case_insensitive_less>& versions);
    // Ranges read go into the map as type Portal.
    static void readExceptionVectorFromPortal(TLVInputStream* in, ExceptionsRangeMap& ranges);
    // Every type, own-device Portal ranges left out.
    static void sendExceptionsVectorToPortal(TLVOutputStream* out, ExceptionsRangeMap ranges, std::string ownDevice);
    // The requested types in their order; every device map written is also
    // added to sent, own-device Portal ranges included.
    static void sendExceptionsOfTypesToPortal(TLVOutputStream* out, const ExceptionsRangeMap::TypeMap& ranges,
                                              const std::vector<ExceptionsTypes::ExceptionType>& types,
                                              ExceptionsRangeMap& sent, const std::string& ownDevice);
    static std::vector<ExceptionsTypes::ExceptionType> getAllExceptionTypes();
    // Messages 210 and 215; they do not wait and have no reply time-out.
    int createWaitForChangesQuery(CloudFolder* folder, SyncKnowledge_IF* knowledge,
                                  std::vector<ExceptionsTypes::ExceptionType> types, ExceptionsRangeMap& sent,
                                  std::string ownDevice);
    int createGetExceptionsQuery(CloudFolder* folder, SyncKnowledge_IF* knowledge,
                                 std::vector<ExceptionsTypes::ExceptionType> types, ExceptionsRangeMap& sent,
                                 std::string ownDevice);
    FilesIterator* waitForChangesQuery(CloudFolder* folder, SyncKnowledge_IF* knowledge, std::string& text, DataSet& result,
                                       SyncKnowledge_IF& portalKnowledge, ExceptionsRangeMap& sent, std::string ownDevice);
    // Snapshot ids with their result texts, read until the reply ends.
    static void readSnapshotList(TLVInputStream* in, std::map<long long, std::string>& snapshots);

    // Backup cloud-cache rebuild.
    int checkCache(CloudFolder* folder, CloudTransactionIface* transaction, SyncProgCallback* callback);
    int checkCache(CloudFolder* folder, CloudTransactionIface* transaction, SyncProgCallback* callback, std::string snapshot);
    bool detectStaleCache(CloudCache* cache, std::string snapshot);
    // For a restore, failedFiles counts the listed files it cannot restore:
    // those of a share this device lacks and those with an unsafe name.
    int buildCache(CloudFolder* folder, CloudTransactionIface* transaction, SyncProgCallback* callback, std::string& snapshot,
                   const std::vector<std::string>& folderPaths, const std::vector<std::string>& filePaths,
                   bool forBackup, int* failedFiles, const char* restoreTarget);
    static bool isIncluded(DataSet entries, const std::string& prefix, const std::string& path, bool inherited);
    int removeDeletedShares(CloudTransactionIface* transaction, CloudFolder* folder, std::string snapshot,
                            std::vector<std::string> keptShares, SyncProgCallback* callback);
    CloudCacheIterator* GZipListCache(CloudFolder* folder, std::string path, bool recursive,
                                      CloudTransactionIface* transaction, std::string snapshot);
    static void beginTransaction(CloudTransactionIface* transaction);
    static void commitTransaction(CloudTransactionIface* transaction);

private:
    friend class CloudFSRequest;

    // Takes the mutex and a hold on the bound dispatcher; throws
    // failureText + " - syncDispatcher NULL" when none is bound, and
    // IOException while requests left unflushed sit on a link no longer bound.
    SyncDispatcherHold holdDispatcher(const char* failureText);
    // Closes a request; with Flush::Later notes, once its last byte is
    // buffered, that it sits in the buffer of that link's connection. Noted
    // after the close, a flush by another thread in the middle of the
    // request cannot leave its end unsent and unnoted.
    void closeRequest(KolpSender& sender, KolpSender::Flush flush);
    // Moves the hold on that link out under the mutex; the caller's copy
    // ends outside it, as the last release deletes a destroyed link.
    SyncDispatcherHold takeBuffered();
    bool holdsBuffered();
    // Opens the reply of seq as a TLV message; both are the caller's.
    struct Reply {
        std::unique_ptr<KolpReceiver> receiver;
        std::unique_ptr<TLVInputStream> message;
        Reply();
        Reply(Reply&&) noexcept;
        ~Reply();
        void close();
    };
    Reply openReply(int seq);
    // Sends a request whose body the writer fills; answers its seq.
    using BodyWriter = std::function<void(TLVOutputStream& message, int seq)>;
    int sendRequest(int type, long timeout, const BodyWriter& writeBody, SyncReplyHandler_IF* handler = nullptr);
    FilesIterator* listReply(int seq);
    int sendChangeQuery(int type, CloudFolder* folder, SyncKnowledge_IF* knowledge,
                        const std::vector<ExceptionsTypes::ExceptionType>& types, ExceptionsRangeMap& sent,
                        const std::string& ownDevice);
    int checkCacheLocked(CloudFolder* folder, CloudTransactionIface* transaction, SyncProgCallback* callback,
                         const std::string& snapshot);

    std::string mPortalVersion;
    bool mPortalHasGuids = false;
    bool mPortalV4 = false;
    bool mPortalMissingChunksV2 = false;
    bool mWithAdditionalAttributes = false;
    bool mDownloadByGuid = false;
    CloudStorageDirectMode mDirectStorageMode = CLOUD_STORAGE_BLOCK_LIST;
    std::unique_ptr<BlockPayloadWriter> mBlockWriter;
    BlockPayload mBlockPayload;
    std::unique_ptr<MD5Stream> mMapDigest;
    ThrottledOutputStream* mUploadThrottle;
    SyncDispatcher* mDispatcher;
    // The link whose buffer holds requests closed with Flush::Later, held
    // until they are flushed or given up. A request that follows them (a
    // file's commit after its blocks) must not go out on another link.
    SyncDispatcherHold mBufferedOn;
    std::mutex mDispatcherMutex;
    std::mutex mCacheMutex;
    int mMaxBufferedRequests;
    std::unique_ptr<Semaphore> mChunkThrottle;
};

// Turns one list reply into CloudFile records. With ownsReply the iterator
// closes and frees the receiver (and the reply stream) when deleted.
class CloudFS::FilesIterator : public CloudFilesIterator {
public:
    // stream: the reply message already opened by the caller, or null.
    FilesIterator(KolpReceiver* receiver, bool withSyncFields, TLVInputStream* stream, bool ownsReply,
                  CloudSyncCounters* counters);
    ~FilesIterator() override;

    bool nextImpl() override;
    // The creator's counters, kept for it.
    CloudSyncCounters* getCounters() const { return mCounters; }

private:
    KolpReceiver* mReceiver;
    TLVInputStream* mStream;
    std::unique_ptr<TLVInputStream> mList;
    bool mWithSyncFields;
    bool mOwnsReply;
    bool mOwnsStream;
    CloudSyncCounters* mCounters;
};

// The pending sequence numbers of a pipelined download, for the dispatcher's
// wait on a set of sequences.
class RestoreSequencesCallback : public SequenceCallback {
public:
    explicit RestoreSequencesCallback(std::vector<RestoreChunkData>& pending) : mPending(pending) {}
    void getSequences(std::vector<int>& out) override;

private:
    std::vector<RestoreChunkData>& mPending;
};
