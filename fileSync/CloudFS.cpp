/*
 * Builds and reads the portal messages for snapshots, file transactions and missing-chunks
 * queries, and manages the link they travel on. holdDispatcher guards the way to a sender or
 * receiver: it pins the bound dispatcher and refuses a new link while unflushed requests sit on an
 * old one. Simple operations pair sendRequest with openReply and block until the answer is in.
 * Missing-chunks queries and commits split request from reply, so a caller can have several under
 * way and match them by sequence number. setPortalVersion must run before them, as its flags
 * choose message types and fields.
 */
#include "fileSync/CloudFS.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/StringUtils.h"
#include "fileSync/ChunkList.h"
#include "fileSync/CloudFSTrace.h"
#include "fileSync/CloudFolder.h"
#include "fileSync/KolpReceiver.h"
#include "fileSync/KolpSender.h"
#include "fileSync/MissingChunksReplyBlockList.h"
#include "fileSync/MissingChunksReplyDirect.h"
#include "fileSync/SyncDispatcher.h"
#include "fileSync/TLVInputStream.h"
#include "fileSync/TLVOutputStream.h"
#include "fileSync/ThrottledOutputStream.h"

#include <cstdio>

namespace {

// The cast keeps the low 32 bits, so a value from 2^31 to 2^32-1 goes out with its bit pattern
// unchanged.
void writeU32(TLVOutputStream& out, long long value) { TLVOutputStream::writeInt(static_cast<int>(value), &out); }
void writeU16(TLVOutputStream& out, int value) { TLVOutputStream::writeShort(value, &out); }
// Writes bare bytes with no tag or length, so the reader must know from the position in the
// message what they are. The const_cast is there because write takes a non-const pointer.
void writeRaw(OutputStream& out, const char* data, int length) { out.write(const_cast<char*>(data), length); }

}  // namespace

// Defined here, where KolpReceiver and TLVInputStream are complete types; the header merely
// declares them, and unique_ptr needs the full type to delete its object.
CloudFS::Reply::Reply() = default;
CloudFS::Reply::Reply(Reply&&) noexcept = default;
CloudFS::Reply::~Reply() = default;

// The message reads from the receiver's stream, so it goes first. Fields must therefore be read
// before close. The destructor keeps the same order, since message is declared after receiver.
void CloudFS::Reply::close() {
    message.reset();
    if (receiver) receiver->close();
}

CloudFS::CloudFS(SyncDispatcher* dispatcher, int maxBufferedRequests, ThrottledOutputStream* uploadThrottle,
                 EncryptHandlerFactory* encryptFactory, int chunkRequestSlots)
    : mBlockWriter(std::make_unique<BlockPayloadWriter>(encryptFactory)),
      mMapDigest(std::make_unique<MD5Stream>()),
      mUploadThrottle(uploadThrottle),
      mDispatcher(dispatcher),
      mMaxBufferedRequests(maxBufferedRequests),
      mChunkThrottle(std::make_unique<Semaphore>(chunkRequestSlots)) {}

CloudFS::~CloudFS() = default;

void CloudFS::setSyncDispatcher(SyncDispatcher* dispatcher) {
    std::lock_guard<std::mutex> lock(mDispatcherMutex);
    mDispatcher = dispatcher;
}

// Leaves mBufferedOn alone: requests still unflushed on this link keep it held, and holdDispatcher
// throws IOException until flushRequests or forgetBufferedRequests takes that hold away.
void CloudFS::unsetSyncDispatcher() {
    std::lock_guard<std::mutex> lock(mDispatcherMutex);
    mDispatcher = nullptr;
}

// True for the moment of the call; the link may be unbound right after, so code that goes on to
// use it takes a hold instead.
bool CloudFS::isSyncDispatcher() {
    std::lock_guard<std::mutex> lock(mDispatcherMutex);
    return mDispatcher != nullptr;
}

// Needs three numbers: "4.1" parses as two and leaves GUIDs and V4 off, while text after the third
// number is ignored. 3.0.9 gets neither flag, 3.1.0 gets GUIDs, 4.0.0 gets both.
void CloudFS::setPortalVersion(std::string version) {
    mPortalVersion = version;
    mPortalHasGuids = false;
    mPortalV4 = false;
    int major = 0;
    int minor = 0;
    int patch = 0;
    if (version.empty() || std::sscanf(version.c_str(), "%d.%d.%d", &major, &minor, &patch) != 3) return;
    if (major > 3) {
        mPortalHasGuids = true;
        mPortalV4 = true;
    } else if (major == 3 && minor > 0) {
        mPortalHasGuids = true;
    }
    // The combined start-and-query message begins at 4.0.23: 4.0.22 fails all three tests, 4.1.0
    // passes the second and 5.0.0 the first.
    if (major > 4 || (major == 4 && minor > 0) || (major == 4 && minor == 0 && patch >= 23)) mPortalMissingChunksV2 = true;
}

SyncDispatcherHold CloudFS::holdDispatcher(const char* failureText) {
    std::lock_guard<std::mutex> lock(mDispatcherMutex);
    // Tested before the null check, so losing a link with requests in its buffer gives IOException
    // whether or not a new link is bound. Without this a commit could go out on the new link while
    // its blocks stayed behind on the old one.
    if (mBufferedOn && mBufferedOn.get() != mDispatcher)
        throw IOException("Disconnected from portal: requests left in the lost link's buffer were not sent");
    if (!mDispatcher) throw Exception(std::string(failureText) + " - syncDispatcher NULL");
    // The hold is built while the mutex is still locked; otherwise the owner could unbind and
    // delete the dispatcher between the read and the hold.
    return SyncDispatcherHold(mDispatcher);
}

int CloudFS::getRequestNextSeq() {
    // The dispatcher may be unbound and deleted by the connection's thread
    // meanwhile: read it under the mutex and hold it for the call.
    const SyncDispatcherHold dispatcher = holdDispatcher("Failed to create request stream");
    return dispatcher->getNextSeq();
}

void CloudFS::closeRequest(KolpSender& sender, KolpSender::Flush flush) {
    if (flush == KolpSender::Flush::Now) {
        sender.close(kReplyTimeout);
        return;
    }
    // Taken before the close gives the sender's hold on the link back.
    SyncDispatcherHold link(sender.getDispatcher());
    sender.close(kReplyTimeout, flush);
    std::lock_guard<std::mutex> lock(mDispatcherMutex);
    // The first noted link stays, as holdDispatcher lets no request start on a different one
    // meanwhile. When a hold is already noted, link is released on return, after the lock, because
    // it was declared earlier.
    if (!mBufferedOn) mBufferedOn = std::move(link);
}

SyncDispatcherHold CloudFS::takeBuffered() {
    std::lock_guard<std::mutex> lock(mDispatcherMutex);
    // The returned hold is constructed before the lock_guard is destroyed, so the move out is
    // still covered by the mutex.
    return std::move(mBufferedOn);
}

bool CloudFS::holdsBuffered() {
    std::lock_guard<std::mutex> lock(mDispatcherMutex);
    return static_cast<bool>(mBufferedOn);
}

void CloudFS::flushRequests() {
    // The note is cleared before the flush. If flushOutput throws, a second call finds nothing to
    // send, and requests closed with Flush::Later during the flush are noted afresh.
    const SyncDispatcherHold buffered = takeBuffered();
    if (buffered) buffered->flushOutput();
}

// The returned temporary dies at the end of the statement, outside the mutex. From then on
// holdDispatcher accepts whatever link is bound.
void CloudFS::forgetBufferedRequests() { takeBuffered(); }

// Takes over handler from the moment of the call: it is deleted here when no link can be held, and
// belongs to the dispatcher once createRequest has been called. A caller must not delete it after
// an exception.
KolpSender* CloudFS::createSyncRequest(SyncReplyHandler_IF* handler, int seq, int queue) {
    SyncDispatcherHold dispatcher;
    try {
        dispatcher = holdDispatcher("Failed to create request stream");
    } catch (...) {
        delete handler;
        throw;
    }
    KolpSender* sender = dispatcher.handOver()->createRequest(nullptr, seq, queue, handler);
    if (!sender) throw Exception("Failed to create request stream");
    return sender;
}

// Rate 0 means no limit: output stays null and the request is created just as createSyncRequest
// does it.
KolpSender* CloudFS::createThrottledSyncRequest(int seq, int queue) {
    SyncDispatcherHold dispatcher = holdDispatcher("Failed to create request stream");
    OutputStream* output = nullptr;
    if (mUploadThrottle && mUploadThrottle->getBucket().getRate() != 0) {
        // The one throttle object outlives reconnects, so it is pointed at the current link's
        // output for every throttled request. This has to precede handOver, which gives the hold
        // away.
        mUploadThrottle->setOutputStream(dispatcher->getConnectionOutput());
        output = mUploadThrottle;
    }
    KolpSender* sender = dispatcher.handOver()->createRequest(output, seq, queue, nullptr);
    if (!sender) throw Exception("Failed to create request stream");
    return sender;
}

KolpReceiver* CloudFS::createSyncReply(int seq) {
    SyncDispatcherHold dispatcher = holdDispatcher("Failed to create reply stream");
    // A reply already in proves its request was sent, so the buffer can go on filling. Otherwise
    // the awaited request may itself be in the buffer, and waiting without a flush could last
    // until the time-out.
    if (holdsBuffered() && !dispatcher->hasReply(seq)) flushRequests();
    KolpReceiver* receiver = dispatcher.handOver()->waitForReply(seq);
    if (!receiver) throw Exception("Failed to create reply stream");
    return receiver;
}

// Unlike createSyncReply this flushes nothing: requests closed with Flush::Later have to be sent
// with flushRequests before waiting on the queue.
KolpReceiver* CloudFS::createSyncReplyMulti(int queue) {
    KolpReceiver* receiver = holdDispatcher("Failed to create reply stream").handOver()->waitForMultiReply(queue);
    if (!receiver) throw Exception("Failed to create reply stream");
    return receiver;
}

// Asks the dispatcher under the mutex instead of through holdDispatcher, so it neither throws
// without a link nor objects to unflushed requests on an old one.
bool CloudFS::isSyncReplyMultiWaiting(int queue) {
    std::lock_guard<std::mutex> lock(mDispatcherMutex);
    return mDispatcher && mDispatcher->isMultiReplyWaiting(queue);
}

KolpReceiver* CloudFS::createSyncReplyMulti(SequenceCallback* callback) {
    KolpReceiver* receiver = holdDispatcher("Failed to create reply stream").handOver()->waitForMultiReply(callback);
    if (!receiver) throw Exception("Failed to create reply stream");
    return receiver;
}

void CloudFS::syncSequencesNamed() {
    std::lock_guard<std::mutex> lock(mDispatcherMutex);
    if (mDispatcher) mDispatcher->sequencesNamed();
}

KolpReceiver* CloudFS::getSyncRequest(int seq) {
    KolpReceiver* receiver = holdDispatcher("Failed to create reply stream").handOver()->getRequest(seq);
    if (!receiver) throw Exception("Failed to create reply stream");
    return receiver;
}

KolpSender* CloudFS::createSyncResponse(int seq) {
    KolpSender* sender = holdDispatcher("Failed to create response stream").handOver()->createResponse(seq);
    if (!sender) throw Exception("Failed to create response stream");
    return sender;
}

// The message keeps a pointer into the receiver's stream. It survives the move of Reply to the
// caller because the receiver itself stays put on the heap.
CloudFS::Reply CloudFS::openReply(int seq) {
    Reply reply;
    reply.receiver.reset(createSyncReply(seq));
    reply.message = std::make_unique<TLVInputStream>(seq, reply.receiver->getStream(), false);
    return reply;
}

// Passing -1 leaves the choice of sequence number to the dispatcher; it is read back from the
// sender and returned for openReply. The message is closed and destroyed before the sender closes,
// since it writes into the sender's stream.
int CloudFS::sendRequest(int type, long timeout, const BodyWriter& writeBody, SyncReplyHandler_IF* handler) {
    std::unique_ptr<KolpSender> sender(createSyncRequest(handler, -1, 0));
    const int seq = sender->getSeq();
    {
        TLVOutputStream message(type, seq, sender->getStream(), false);
        writeBody(message, seq);
        message.close();
    }
    sender->close(timeout);
    return seq;
}

// ---- Snapshots and file transactions ----

DataSet CloudFS::EndSnapshotTransaction(CloudFolder* folder, const std::string& rc, const std::string& msg,
                                        bool wantResult) {
    BACKUP_TRACE("EndSnapshotTransaction: Transaction ended\n");
    const int seq = sendRequest(MSG_END_SNAPSHOT, kReplyTimeout, [&](TLVOutputStream& out, int) {
        KOLP_TRACE("REQ START - End Snapshot - rc=%s msg=%s\n", rc.c_str(), msg.c_str());
        writeU32(out, folder->getFolderId());
        out.writeTag(TAG_RESULT_CODE, rc);
        out.writeTag(TAG_RESULT_MESSAGE, msg);
    });
    KOLP_TRACE("REQ END - End Snapshot - rc=%s msg=%s\n", rc.c_str(), msg.c_str());
    // The reply is awaited even when the caller wants no result, so the function returns after the
    // portal has answered.
    Reply reply = openReply(seq);
    KOLP_TRACE("RESP START - End Snapshot - rc=%s msg=%s\n", rc.c_str(), msg.c_str());
    DataSet result;
    if (wantResult) result = DataSet::fromXML(reply.message->readTag(TAG_DATASET_XML, false));
    reply.close();
    KOLP_TRACE("RESP END - End Snapshot - rc=%s msg=%s\n", rc.c_str(), msg.c_str());
    return result;
}

std::string CloudFS::GetCurrentSnapshot(CloudFolder* folder) {
    const int seq = sendRequest(MSG_GET_CURRENT_SNAPSHOT, kReplyTimeout, [&](TLVOutputStream& out, int s) {
        KOLP_TRACE("REQ START - Get Current Snapshot - seq=%d\n", s);
        writeU32(out, folder->getFolderId());
    });
    KOLP_TRACE("REQ END - Get Current Snapshot - seq=%d\n", seq);
    Reply reply = openReply(seq);
    KOLP_TRACE("RESP START - Get Current Snapshot - seq=%d\n", seq);
    const std::string snapshot = reply.message->readTag(TAG_SNAPSHOT, false);
    reply.close();
    KOLP_TRACE("RESP END - Get Current Snapshot - seq=%d, snapshot=%s\n", seq, snapshot.c_str());
    return snapshot;
}

// Adds to the caller's map without clearing it.
void CloudFS::GetListSnapshots(CloudFolder* folder, std::map<long long, std::string>& snapshots) {
    const int seq = sendRequest(MSG_LIST_SNAPSHOTS, kReplyTimeout, [&](TLVOutputStream& out, int s) {
        KOLP_TRACE("REQ START - List Snapshots - seq=%d\n", s);
        writeU32(out, folder->getFolderId());
    });
    KOLP_TRACE("REQ END - List Snapshots - seq=%d\n", seq);
    Reply reply = openReply(seq);
    KOLP_TRACE("RESP START - List Snapshots - seq=%d\n", seq);
    readSnapshotList(reply.message.get(), snapshots);
    reply.close();
    KOLP_TRACE("RESP END - List Snapshots - seq=%d\n", seq);
}

// Pairs entries by their order: a result code belongs to the snapshot id read last. The entries
// snapshot 7, result "OK", snapshot 9 give 7 with "OK" and 9 with an empty text.
void CloudFS::readSnapshotList(TLVInputStream* in, std::map<long long, std::string>& snapshots) {
    long long last = 0;
    while (!in->eof()) {
        std::unique_ptr<TLVInputStream> entry;
        int type = 0;
        try {
            entry = in->readMsg(&type, false);
        } catch (const MsgException&) {
            // Passed on unwrapped, so that callers can still catch it by its type; other
            // exceptions gain the context text below.
            throw;
        } catch (const Exception& e) {
            throw Exception("Failed to read snapshotIDStream stream", e);
        }
        // The end may show up during readMsg rather than in the eof test above; it then appears as
        // type 0 with an empty body.
        if (type == 0 && entry->eof()) break;
        if (type == TAG_SNAPSHOT) {
            long long id = 0;
            StringUtils::s2i64(entry->readString(entry.get()), id);
            // emplace leaves an id that is already present, and its text, as they are; a result
            // code that follows still overwrites the text.
            snapshots.emplace(id, std::string());
            last = id;
        } else if (type == TAG_RESULT_CODE) {
            snapshots[last] = entry->readString(entry.get());
        } else {
            // An unknown tag's value is read and dropped to get past its bytes to the next entry.
            entry->readString(entry.get());
        }
    }
}

void CloudFS::GetListSnapshots(CloudFolder* folder, std::vector<std::string>& snapshots) {
    std::map<long long, std::string> byId;
    GetListSnapshots(folder, byId);
    // The map sorts by number, so 9 comes before 10, which sorting the texts would reverse. Ids
    // are appended to what the vector already holds.
    for (const auto& entry : byId) snapshots.push_back(std::to_string(entry.first));
}

void CloudFS::StartTransactionRequest(CloudFolder* folder, const TransactionFile& file, TLVOutputStream* out,
                                      bool attributesAsTag) {
    writeU32(*out, folder->getFolderId());
    // Portals below 3.1 get no GUID tags; the fields after them are the same for both.
    if (mPortalHasGuids) {
        file.guidGvsn.writeTags(*out);
    }
    out->writeTag(TAG_PATH, file.path);
    out->writeTag(TAG_NAME, file.name);
    // Untagged attributes have no end mark, so they must be the last bytes of the message, as in
    // StartTransaction. GetMissingChunksRequest2 writes more fields after them and therefore asks
    // for the tag.
    if (attributesAsTag)
        out->writeTag(TAG_ATTRIBUTES, file.attributes);
    else
        writeRaw(*out, file.attributes.data(), static_cast<int>(file.attributes.size()));
}

int CloudFS::StartTransaction(CloudFolder* folder, const TransactionFile& file) {
    const int seq = sendRequest(MSG_START_FILE_TRANSACTION, kReplyTimeout, [&](TLVOutputStream& out, int) {
        KOLP_TRACE("REQ START - Start File Transaction - path=%s name=%s\n", file.path.c_str(), file.name.c_str());
        StartTransactionRequest(folder, file, &out, false);
    });
    KOLP_TRACE("REQ END - Start File Transaction - path=%s name=%s\n", file.path.c_str(), file.name.c_str());
    Reply reply = openReply(seq);
    KOLP_TRACE("RESP START - Start File Transaction - seq=%d\n", seq);
    // Two unsigned bytes, 0 to 65535, the same width in which later requests send the id back
    // through writeU16.
    const int txId = reply.message->readUnsignedShort();
    reply.close();
    KOLP_TRACE("RESP END - Start File Transaction - TxID=%d seq=%d\n", txId, seq);
    return txId;
}

void CloudFS::GetMissingBlockRequestHelper(TLVOutputStream* out, CloudFolder* folder, std::string mapName,
                                           ChunkList* chunks, int txId, int mapIndex) {
    writeU32(*out, folder->getFolderId());
    writeU16(*out, txId);
    writeU16(*out, mapIndex);
    out->writeTag(TAG_PATH, mapName);
    {
        // The records pass through mMapDigest into the tagged stream, so the digest covers exactly
        // the ids and lengths. The scope ends the tagged data before the digest is written, which
        // keeps the digest outside the tag.
        std::unique_ptr<TLVOutputStream> records = out->writeTagStream(TAG_DATA, false);
        mMapDigest->init(records.get());
        for (int i = 0; i < chunks->getCount(); ++i) {
            const ChunkData* chunk = chunks->findChunkByIndex(i);
            writeRaw(*mMapDigest, chunk->getChunkId(), ChunkMetaData::kChunkIdLength);
            const int length = chunk->getLength();
            // Length as three bytes, high byte first: 70000 is 0x011170 and goes out as 01 11 70.
            // A length of 2^24 or more would lose its upper bits.
            const char u24[3] = {static_cast<char>((length >> 16) & 0xFF), static_cast<char>((length >> 8) & 0xFF),
                                 static_cast<char>(length & 0xFF)};
            writeRaw(*mMapDigest, u24, 3);
        }
        // Closed before getDigest below, so that the digest is complete when it is read.
        mMapDigest->close();
    }
    writeRaw(*out, reinterpret_cast<const char*>(mMapDigest->getDigest()), MD5Stream::kDigestLength);
}

int CloudFS::GetMissingChunksRequest(int seq, CloudFolder* folder, int txId, int mapIndex, std::string mapName,
                                     ChunkList* chunks, KolpSender::Flush flush) {
    // The chunk-query queue lets a caller collect the replies with createSyncReplyMulti in
    // whatever order they arrive. The chunk list counts toward the upload rate when one is set.
    std::unique_ptr<KolpSender> sender(createThrottledSyncRequest(seq, SyncDispatcher::kReplyQueueChunkQueries));
    KOLP_TRACE("REQ START - Get Missing Chunks - txID=%d mapIndex=%d\n", txId, mapIndex);
    {
        TLVOutputStream message(MSG_GET_MISSING_CHUNKS, sender->getSeq(), sender->getStream(), false);
        GetMissingBlockRequestHelper(&message, folder, mapName, chunks, txId, mapIndex);
        message.close();
    }
    closeRequest(*sender, flush);
    KOLP_TRACE("REQ END - Get Missing Chunks - txID=%d mapIndex=%d seq=%d\n", txId, mapIndex, sender->getSeq());
    return sender->getSeq();
}

int CloudFS::GetMissingChunksRequest2(int seq, CloudFolder* folder, int mapIndex, std::string mapName,
                                      ChunkList* chunks, const TransactionFile& file, KolpSender::Flush flush) {
    // Older portals get the plain query with transaction id 0; the file's path, GUID and
    // attributes are not sent on this route.
    if (!mPortalMissingChunksV2) return GetMissingChunksRequest(seq, folder, 0, mapIndex, mapName, chunks, flush);
    std::unique_ptr<KolpSender> sender(createThrottledSyncRequest(seq, SyncDispatcher::kReplyQueueChunkQueries));
    KOLP_TRACE("REQ START - Get Missing Chunks 2 - mapIndex=%d\n", mapIndex);
    {
        TLVOutputStream message(MSG_GET_MISSING_CHUNKS_2, sender->getSeq(), sender->getStream(), false);
        // Start fields first, then the query, in one message, which saves a round trip. Both
        // helpers write the folder id, so it appears twice. The query carries transaction id 0
        // because the portal has yet to assign one; GetMissingChunksReply reads it when readTxId
        // is set.
        StartTransactionRequest(folder, file, &message, true);
        GetMissingBlockRequestHelper(&message, folder, mapName, chunks, 0, mapIndex);
        message.close();
    }
    closeRequest(*sender, flush);
    KOLP_TRACE("REQ END - Get Missing Chunks 2 - mapIndex=%d seq=%d\n", mapIndex, sender->getSeq());
    return sender->getSeq();
}

MissingChunksReplyBlockList* CloudFS::readBlockChunksInfo(TLVInputStream* in) {
    auto list = std::make_unique<MissingChunksReplyBlockList>();
    while (!in->eof()) {
        // Each record is a run: first 5 with count 3 adds 5, 6 and 7, and count 0 adds nothing.
        // The sum is unsigned, so a run near the top of the range cannot overflow a signed int.
        const uint32_t first = in->readUnsignedInt();
        const int count = in->readUnsignedShort();
        for (int i = 0; i < count; ++i) list->addElement(static_cast<int>(first + static_cast<uint32_t>(i)));
    }
    return list.release();
}

MissingChunksReplyDirect* CloudFS::readBlockChunksUrlInfo(TLVInputStream* in) {
    auto list = std::make_unique<MissingChunksReplyDirect>();
    // Reads index and URL pairs to the end of the stream, so nothing else may follow them. The
    // unique_ptr frees a partly read list if a read throws.
    while (!in->eof()) {
        const int index = static_cast<int>(in->readUnsignedInt());
        list->addElement(std::make_pair(index, in->readTag(TAG_STORAGE_URL, false)));
    }
    return list.release();
}

MissingChunksReplyBase* CloudFS::GetMissingChunksReply(KolpReceiver* receiver, int& txId, bool readTxId,
                                                       CloudStorageDirectMode mode) {
    const int seq = receiver->getSeq();
    KOLP_TRACE("RESP START - Get Missing Chunks - seq=%d\n", seq);
    TLVInputStream reply(seq, receiver->getStream(), false);
    // The transaction id comes before the chunk data and must be taken off first. With readTxId
    // false, txId keeps the caller's value.
    if (readTxId) {
        KOLP_TRACE("RESP START - Start File Transaction - seq=%d\n", seq);
        txId = reply.readUnsignedShort();
        KOLP_TRACE("RESP END - Start File Transaction - TxID=%d seq=%d\n", txId, seq);
    }
    std::unique_ptr<MissingChunksReplyBase> result;
    // In block-list mode the runs follow directly. In the other modes a tagged message wraps the
    // answer and its type decides the format, so the portal can still reply with a block list.
    if (mode == CLOUD_STORAGE_BLOCK_LIST) {
        result.reset(readBlockChunksInfo(&reply));
    } else {
        int type = 0;
        std::unique_ptr<TLVInputStream> nested = reply.readMsg(&type, false);
        if (type == 0 && nested->eof()) throw Exception("Failed to read msg type from missingChunksReplyStream");
        if (type == TAG_DIRECT_REPLY) {
            result.reset(readBlockChunksUrlInfo(nested.get()));
        } else if (type == TAG_BLOCK_LIST_REPLY) {
            result.reset(readBlockChunksInfo(nested.get()));
        } else {
            DlogFunc(DLOG_ERROR, "GetMissingChunksReply: Received unexpected msg type %d\n", type);
            throw Exception("Received unexpected msg type in GetMissingChunksReply");
        }
    }
    // Closed here but not deleted. When something above throws, the receiver reaches the caller
    // unclosed.
    receiver->close();
    KOLP_TRACE("RESP END - Get Missing Chunks - seq=%d\n", seq);
    return result.release();
}

int CloudFS::CommitTransactionRequest(int seq, CloudFolder* folder, int txId, int finalMarker,
                                      KolpSender::Flush flush) {
    const int type = mPortalV4 ? MSG_COMMIT_FILE_TRANSACTION_V4 : MSG_COMMIT_FILE_TRANSACTION;
    // With -1 the dispatcher numbers the request and the reply is awaited by that number, as
    // CommitTransaction does. A sequence number chosen beforehand puts the reply on the uploads
    // queue, for createSyncReplyMulti.
    std::unique_ptr<KolpSender> sender(
        seq == -1 ? createSyncRequest(nullptr, -1, 0) : createSyncRequest(nullptr, seq, SyncDispatcher::kReplyQueueUploads));
    KOLP_TRACE("REQ START - Commit File Transaction - txID=%d\n", txId);
    {
        TLVOutputStream message(type, sender->getSeq(), sender->getStream(), false);
        writeU32(message, folder->getFolderId());
        writeU16(message, txId);
        writeU16(message, finalMarker);
        message.close();
    }
    closeRequest(*sender, flush);
    KOLP_TRACE("REQ END - Commit File Transaction - txID=%d\n", txId);
    return sender->getSeq();
}

// Owns the receiver it creates and frees it on return; the overload below closes the caller's
// receiver and leaves the deletion to the caller.
void CloudFS::CommitTransactionReply(int seq) {
    std::unique_ptr<KolpReceiver> receiver(createSyncReply(seq));
    CommitTransactionReply(receiver.get());
}

// Opens the reply without reading any field from it. The message has its own scope, so it is gone
// before the receiver closes.
void CloudFS::CommitTransactionReply(KolpReceiver* receiver) {
    const int seq = receiver->getSeq();
    KOLP_TRACE("RESP START - Commit Transaction - seq=%d\n", seq);
    { TLVInputStream reply(seq, receiver->getStream(), false); }
    receiver->close();
    KOLP_TRACE("RESP END - Commit Transaction - seq=%d\n", seq);
}

// Blocks until the portal has answered the commit; the request is closed with the default
// Flush::Now.
void CloudFS::CommitTransaction(CloudFolder* folder, int txId, int finalMarker) {
    const int seq = CommitTransactionRequest(-1, folder, txId, finalMarker);
    KOLP_TRACE("RESP START - Commit File Transaction - txID=%d\n", txId);
    CommitTransactionReply(seq);
    KOLP_TRACE("RESP END - Commit File Transaction - txID=%d\n", txId);
}

void CloudFS::sendToPortalFileUploadFailed(const FileGuidGvsn& guidGvsn, MessageErrorTagID id) {
    // Declared outside the try because the catch logs it too. It points into guidGvsn, which
    // outlives the call.
    const char* device = guidGvsn.gvsn.device.c_str();
    try {
        const int seq = sendRequest(MSG_UPLOAD_FAILED, kReplyTimeout, [&](TLVOutputStream& out, int s) {
            KOLP_TRACE("REQ START - Send file sync upload failed - seq=%d gvsn_device=%s gvsn_version=%lld\n", s,
                       device, guidGvsn.gvsn.version);
            guidGvsn.gvsn.writeTags(out, TAG_GVSN_DEVICE, TAG_GVSN_VERSION);
            writeU32(out, id);
        });
        KOLP_TRACE("REQ END - Send file sync upload failed - seq=%d gvsn_device=%s gvsn_version=%lld\n", seq,
                   device, guidGvsn.gvsn.version);
        // Waits for the portal's answer and discards it. An Exception from sending or waiting ends
        // in the log, so a failed report does not hide the upload error the caller is dealing
        // with.
        Reply reply = openReply(seq);
        reply.close();
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "Faild to send file upload failed to file  gvsn_device=%s gvsn_version=%lld. err %s\n",
                 device, guidGvsn.gvsn.version, e.what());
    }
}
