// Blocks, file gets and map-file requests of the cloud file-system client.
#include "common/CaughtFailure.h"
#include "common/Exception.h"
#include "fileSync/ChunkMetaData.h"
#include "fileSync/CloudFS.h"
#include "fileSync/CloudFSTrace.h"
#include "fileSync/CloudFolder.h"
#include "fileSync/GetBlockOp.h"
#include "fileSync/GetMapFileByGUID_Op.h"
#include "fileSync/GetMapFileByName_Op.h"
#include "fileSync/KolpReceiver.h"
#include "fileSync/KolpSender.h"
#include "fileSync/SyncDispatcher.h"
#include "fileSync/TLVOutputStream.h"

#include <algorithm>

namespace {

// Narrows to 32 bits: folder ids, lengths and flags fit, but 4294967297 would go out as 1. Send
// wider values with writeLong, as FileGet does.
void writeU32(TLVOutputStream& out, long long value) { TLVOutputStream::writeInt(static_cast<int>(value), &out); }
void writeRaw(OutputStream& out, const char* data, int length) { out.write(const_cast<char*>(data), length); }

// Block uploads keep a connection failure apart from every other failure,
// and a refusal keeps its code: the code decides whether the file or the
// run fails.
template <typename Body>
void rethrowAsUploadFailure(Body&& body) {
    // The body runs right here on the caller's thread, so lambdas passed in may capture locals by
    // reference and set a result such as the sequence number.
    try {
        body();
    } catch (...) {
        // Has to be taken inside the handler, because it describes the exception currently in
        // flight.
        const CaughtFailure failure = CaughtFailure::current();
        if (failure.kind() == CaughtFailure::Kind::Connection) throw IOException(failure.message(), failure.fullText());
        // The bare throw passes on the original object, so a refusal keeps its type and code. This
        // test must come before the general case below, which would reduce it to a plain
        // Exception.
        if (failure.kind() == CaughtFailure::Kind::Refused || !failure.isException()) throw;
        throw Exception(failure.message(), failure.fullText());
    }
}

}  // namespace

// Ownership of the handler leaves this object with release(), so an op is good for one execute().
// mSeq is stored before runOp() because the message carries it and waitForReply() later looks the
// reply up by it. runOp() closes its own message; the request around it is closed here.
void CloudFSRequest::execute(KolpSender::Flush flush) {
    std::unique_ptr<KolpSender> sender(mClient->createSyncRequest(mHandler.release(), -1, 0));
    mSeq = sender->getSeq();
    runOp(sender->getStream(), mSeq);
    mClient->closeRequest(*sender, flush);
}

// Valid only after execute() has set mSeq, and meant for ops built without a handler; with one,
// the reply goes to the handler instead.
KolpReceiver* CloudFSRequest::waitForReply() { return mClient->createSyncReply(mSeq); }

// The type word is only for the trace; the wire carries mType itself as a short. Direct access
// changes two things together, the message code here and the extra trailing integer below, and
// they must stay in step.
void GetBlockOp::runOp(OutputStream* out, int seq) {
    const char* typeName = mType == BLOCK_TYPE_MAP_FILE ? "mapfile" : "data";
    KOLP_TRACE("REQ START - Block Get - type=%s name=%s seq=%d\n", typeName, mName.c_str(), seq);
    TLVOutputStream message(mDirectAccess ? CloudFS::MSG_BLOCK_GET_DIRECT : CloudFS::MSG_BLOCK_GET, seq, out, false);
    writeU32(message, mFolder->getFolderId());
    TLVOutputStream::writeShort(mType, &message);
    // The name goes out as bare bytes with no tag or length written here, so the order of the
    // fields around it is part of the format.
    writeRaw(message, mName.data(), static_cast<int>(mName.size()));
    if (mDirectAccess) writeU32(message, 1);
    message.close();
    KOLP_TRACE("REQ END - Block Get - type=%s name=%s, seq=%d\n", typeName, mName.c_str(), seq);
}

// The folder id comes first and untagged; path, name and snapshot follow as tagged strings,
// written even when they are empty.
void GetMapFileByName_Op::runOp(OutputStream* out, int seq) {
    KOLP_TRACE("REQ START - Get Metadata - seq=%d path=%s name=%s snapshot=%s\n", seq, mPath.c_str(), mName.c_str(),
               mSnapshot.c_str());
    TLVOutputStream message(CloudFS::MSG_GET_METADATA, seq, out, false);
    writeU32(message, mFolder->getFolderId());
    message.writeTag(CloudFS::TAG_PATH, mPath);
    message.writeTag(CloudFS::TAG_NAME, mName);
    message.writeTag(CloudFS::TAG_SNAPSHOT, mSnapshot);
    message.close();
    KOLP_TRACE("REQ END - Get Metadata - seq=%d path=%s name=%s snapshot=%s\n", seq, mPath.c_str(), mName.c_str(),
               mSnapshot.c_str());
}

void GetMapFileByGUID_Op::runOp(OutputStream* out, int seq) {
    KOLP_TRACE("REQ START - Get Metadata By GUID- seq=%d device=%s version=%lld\n", seq, mGuid.device.c_str(),
               mGuid.version);
    TLVOutputStream message(CloudFS::MSG_GET_METADATA_BY_GUID, seq, out, false);
    writeU32(message, mFolder->getFolderId());
    // The GUID writes its own two tags; the tag numbers are passed in so that FileGetByGUID can
    // use the same routine.
    mGuid.writeTags(message, CloudFS::TAG_GUID_DEVICE, CloudFS::TAG_GUID_VERSION);
    message.close();
    KOLP_TRACE("REQ END - Get Metadata By GUID - seq=%d device=%s version=%lld\n", seq, mGuid.device.c_str(),
               mGuid.version);
}

// The list is rebuilt from the pending entries at each call, in their order, and whatever the
// caller had in it is dropped.
void RestoreSequencesCallback::getSequences(std::vector<int>& out) {
    out.clear();
    for (const RestoreChunkData& entry : mPending) out.push_back(entry.seq);
}

// First encodes the chunk into mBlockPayload, then sends that payload at once through the overload
// below. The payload is a member reused from call to call, so its content lasts only until the
// next chunk is written. Failures of the encoding step are translated like those of the sending
// step.
int CloudFS::BlockPut(int seq, CloudFolder* folder, int txId, std::string chunkId, char* data, int length, char* iv) {
    rethrowAsUploadFailure([&] { mBlockWriter->write(*folder, data, length, iv, mBlockPayload); });
    return BlockPut(seq, folder, txId, chunkId, mBlockPayload, KolpSender::Flush::Now);
}

// Returns the sequence number the sender really got, which is the one to match the reply with,
// rather than the seq argument. The reply is not read here; it is directed to the uploads queue.
int CloudFS::BlockPut(int seq, CloudFolder* folder, int txId, const std::string& chunkId, const BlockPayload& payload,
                      KolpSender::Flush flush) {
    int sent = -1;
    const int length = static_cast<int>(payload.bytes.size());
    rethrowAsUploadFailure([&] {
        std::unique_ptr<KolpSender> sender(createThrottledSyncRequest(seq, SyncDispatcher::kReplyQueueUploads));
        sent = sender->getSeq();
        KOLP_TRACE("REQ START - Block Put - txId=%d seq=%d length=%d\n", txId, sent, length);
        TLVOutputStream message(MSG_BLOCK_PUT, sent, sender->getStream(), false);
        writeU32(message, folder->getFolderId());
        TLVOutputStream::writeShort(txId, &message);
        // Exactly kChunkIdLength bytes are read whatever the string's size, so the caller must
        // pass an id at least that long.
        writeRaw(message, chunkId.data(), ChunkMetaData::kChunkIdLength);
        {
            // The data tag is closed before the digest is written, since the digest belongs to the
            // outer message and not to the tag.
            std::unique_ptr<TLVOutputStream> tag = message.writeTagStream(TAG_DATA, false);
            writeRaw(*tag, payload.bytes.data(), length);
            tag->close();
        }
        writeRaw(message, reinterpret_cast<const char*>(payload.digest), MD5Stream::kDigestLength);
        message.close();
        closeRequest(*sender, flush);
        KOLP_TRACE("REQ END - Block Put - txId=%d seq=%d length=%d\n", txId, sent, length);
    });
    return sent;
}

// Tells the portal about a chunk whose bytes were uploaded directly, so only its id and stored
// length travel. A chunk of 4096 bytes is announced as 4097; the length is widened before the
// addition so that the sum cannot overflow an int.
int CloudFS::BlockCommitDirectStorageAccess(int seq, CloudFolder* folder, int txId, std::string chunkId, int length) {
    int sent = -1;
    rethrowAsUploadFailure([&] {
        std::unique_ptr<KolpSender> sender(createThrottledSyncRequest(seq, SyncDispatcher::kReplyQueueUploads));
        sent = sender->getSeq();
        KOLP_TRACE("REQ START - Block Commit - txId=%d seq=%d length=%d\n", txId, sent, length);
        TLVOutputStream message(MSG_BLOCK_COMMIT, sent, sender->getStream(), false);
        writeU32(message, folder->getFolderId());
        TLVOutputStream::writeShort(txId, &message);
        // The direct upload stores the 0x01 marker before the chunk.
        writeU32(message, static_cast<long long>(length) + 1);
        writeRaw(message, chunkId.data(), ChunkMetaData::kChunkIdLength);
        message.close();
        sender->close(kReplyTimeout);
        KOLP_TRACE("REQ END - Block Commit - txId=%d seq=%d length=%d\n", txId, sent, length);
    });
    return sent;
}

// Sends one get and blocks for its own reply. Without a handler, the reply can be picked up by
// sequence number.
KolpReceiver* CloudFS::BlockGetReplyNow(CloudFolder* folder, const std::string& name, eBlockType type) {
    GetBlockOp op(this, nullptr, folder, type, name, false);
    op.execute();
    return op.waitForReply();
}

// The handler is handed over to the request, so the caller must not delete it. The returned number
// identifies the request.
int CloudFS::BlockGetAsync(CloudFolder* folder, const std::string& name, eBlockType type, SyncReplyHandler_IF* handler,
                           bool directAccess) {
    GetBlockOp op(this, handler, folder, type, name, directAccess);
    op.execute();
    return op.getSeq();
}

int CloudFS::createAndSendRequest(CloudFolder* folder, const std::string& name, eBlockType type,
                                  SyncReplyHandler_IF* handler, bool directAccess) {
    return BlockGetAsync(folder, name, type, handler, directAccess);
}

// Keeps several gets in flight. With a limit of 4, the first three calls only send and return
// null; the fourth also reads one reply, leaving three pending, and so does each call after it.
// That reply may belong to an earlier block, which is why its details come back in out. After the
// last block the caller drains the rest with readBlockGetReply().
KolpReceiver* CloudFS::BlockGet(CloudFolder* folder, const std::string& name, eBlockType type, long long position,
                                RestoreChunkData* out, std::vector<RestoreChunkData>& pending, bool byKey) {
    GetBlockOp op(this, nullptr, folder, type, name, false);
    op.execute();
    RestoreChunkData entry;
    entry.seq = op.getSeq();
    // Bounded by both sizes: a longer name is cut to the field, and a shorter one leaves the
    // remaining bytes as they were initialised.
    std::copy_n(name.data(), std::min<size_t>(name.size(), sizeof entry.chunkId), entry.chunkId);
    entry.position = position;
    entry.byKey = byKey;
    pending.push_back(entry);
    if (static_cast<int>(pending.size()) < mMaxBufferedRequests) return nullptr;
    return readBlockGetReply(out, pending);
}

KolpReceiver* CloudFS::readBlockGetReply(RestoreChunkData* out, std::vector<RestoreChunkData>& pending) {
    if (pending.empty()) return nullptr;
    RestoreSequencesCallback sequences(pending);
    // Waits on all pending sequence numbers at once, so replies are taken as they arrive and not
    // in the order of sending.
    KolpReceiver* receiver = createSyncReplyMulti(&sequences);
    const auto found = std::find_if(pending.begin(), pending.end(),
                                    [&](const RestoreChunkData& entry) { return entry.seq == receiver->getSeq(); });
    // If no entry has the reply's number, out and pending stay untouched and the receiver is still
    // returned.
    if (found != pending.end()) {
        *out = *found;
        // Erased only after the copy above, because erasing invalidates the iterator.
        pending.erase(found);
    }
    return receiver;
}

// Sends the request, then blocks until its reply can be read. The two range values go out as
// 64-bit longs, unlike the folder id.
KolpReceiver* CloudFS::FileGet(CloudFolder* folder, std::string path, std::string name, std::string snapshot,
                               long long first, long long size) {
    const int seq = sendRequest(MSG_FILE_GET, kReplyTimeout, [&](TLVOutputStream& out, int) {
        KOLP_TRACE("REQ START - File Get - path=%s name=%s snapshot=%s\n", path.c_str(), name.c_str(), snapshot.c_str());
        writeU32(out, folder->getFolderId());
        TLVOutputStream::writeLong(first, &out);
        TLVOutputStream::writeLong(size, &out);
        out.writeTag(TAG_PATH, path);
        out.writeTag(TAG_NAME, name);
        out.writeTag(TAG_SNAPSHOT, snapshot);
    });
    KOLP_TRACE("REQ END - File Get - path=%s name=%s snapshot=%s\n", path.c_str(), name.c_str(), snapshot.c_str());
    return createSyncReply(seq);
}

// Same exchange as FileGet, but the file is named by GUID and no range is sent.
KolpReceiver* CloudFS::FileGetByGUID(CloudFolder* folder, const FileGuid& guid) {
    const int seq = sendRequest(MSG_FILE_GET_BY_GUID, kReplyTimeout, [&](TLVOutputStream& out, int) {
        KOLP_TRACE("REQ START - File Get By GUID - device=%s version=%lld\n", guid.device.c_str(), guid.version);
        writeU32(out, folder->getFolderId());
        guid.writeTags(out, TAG_GUID_DEVICE, TAG_GUID_VERSION);
    });
    KOLP_TRACE("REQ END - File Get By GUID - device=%s version=%lld\n", guid.device.c_str(), guid.version);
    return createSyncReply(seq);
}

KolpReceiver* CloudFS::GetMapFileName2(CloudFolder* folder, std::string path, std::string name, std::string snapshot,
                                       SyncReplyHandler_IF* handler) {
    GetMapFileByName_Op op(this, handler, folder, path, name, snapshot);
    op.execute();
    // From here the handler pointer serves only as a flag: execute() has given the object away, so
    // it must not be dereferenced. With a handler the reply goes there and null is no error.
    if (handler) return nullptr;
    KolpReceiver* receiver = op.waitForReply();
    KOLP_TRACE("RESP START - Get Metadata - seq=%d path=%s name=%s snapshot=%s\n", op.getSeq(), path.c_str(),
               name.c_str(), snapshot.c_str());
    return receiver;
}

KolpReceiver* CloudFS::GetMapFileNameByGUID(CloudFolder* folder, const FileGuid& guid, SyncReplyHandler_IF* handler) {
    GetMapFileByGUID_Op op(this, handler, folder, guid);
    op.execute();
    // As in GetMapFileName2, null means that the reply will reach the handler.
    if (handler) return nullptr;
    KolpReceiver* receiver = op.waitForReply();
    KOLP_TRACE("RESP START - Get Metadata By GUID - seq=%d device=%s version=%lld\n", op.getSeq(), guid.device.c_str(),
               guid.version);
    return receiver;
}
