/*
 * Turns the replies to a download's requests into calls on the requestor that asked: the list of
 * map files, then the chunk records of a map, then the bytes of a chunk. Map records are handed on
 * while they are read, and a keyed digest over their identifiers must match the map's name before
 * the requestor is told the list is complete. Both kinds of chunk reply go through decodeChunk,
 * which undoes the folder's layers and checks the length. Failures leave as exceptions, which
 * PendingFileError_Decorator converts for the error handler when it wraps the callback.
 */
#include "libcloudBackup/syncTransfer/DownloadReplyCallbacks.h"

#include "common/BufferInputStream.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/Semaphore.h"
#include "common/StringUtils.h"
#include "fileSync/ChunkMetaData.h"
#include "fileSync/CloudFS.h"
#include "fileSync/CloudFSTrace.h"
#include "fileSync/CloudFolder.h"
#include "fileSync/DummyChunk.h"
#include "fileSync/HmacSha1.h"
#include "fileSync/S3Direct.h"
#include "fileSync/StreamBuilder.h"
#include "fileSync/TLVInputStream.h"
#include "libcloudBackup/syncTransfer/DownloadTaskException.h"

#include <boost/thread/exceptions.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kIdLength = ChunkMetaData::kChunkIdLength;
// The most bytes asked for in one read of a decoded chunk, and the buffer size given to the stream
// adapters.
constexpr int kChunkBufferSize = 65536;
// 2 to the power 24, one more than the three length bytes of a plain record can express (at most
// 16777215). Such a record writes it as 0; records with a URL have four length bytes and are only
// capped by it.
constexpr int kUnfittingMaxBlock = 16777216;

// Exactly length bytes, or 0 when the stream ended before the first; a
// record cut off inside fails.
int readRecordPart(InputStream* stream, char* out, int length) {
    int done = 0;
    while (done < length) {
        // A read may return fewer bytes than asked for, so the loop goes on until the part is full
        // or the stream ends.
        const int n = stream->read(out + done, length - done);
        if (n <= 0) break;
        done += n;
    }
    // Nothing read at all is a normal end between two records. Callers that are already inside a
    // record must treat the 0 as a failure themselves.
    if (done != 0 && done != length) {
        DlogFunc(DLOG_ERROR, "Map file record cut off after %d of %d bytes\n", done, length);
        throw Exception("Map file data is incorrect");
    }
    return done;
}

// Ends the digest, so it is called once, after the last identifier was added. Only the first 2 *
// kIdLength characters of the name count and a suffix is ignored; a shorter name simply fails to
// match. The comparison is of text, so the name must use the letter case that buffer2StrHex
// produces.
void checkMapName(HmacSha1& hmac, const std::string& mapFileName) {
    unsigned char digest[HmacSha1::kDigestLength];
    hmac.final(digest);
    if (StringUtils::buffer2StrHex(digest, HmacSha1::kDigestLength) != mapFileName.substr(0, 2 * kIdLength)) {
        DlogFunc(DLOG_ERROR, "Compare received map name with the requested failed\n");
        throw Exception("Map file data is incorrect");
    }
}

}  // namespace

std::unique_ptr<RemoteFileMapVector> readRemoteMapList(TLVInputStream& reply, const std::string& name) {
    std::unique_ptr<InputStream> list(reply.readMsg(CloudFS::TAG_MAP_LIST, false));
    if (!list) throw Exception("File " + name + " can't be downloaded from portal. Try to upgrade portal version.");
    auto maps = std::make_unique<RemoteFileMapVector>();
    while (!list->eof()) {
        // The three tags of an entry are read in the order they are sent, so these lines can't be
        // swapped.
        const std::string entry = list->readTag(CloudFS::TAG_MAP_NAME, false);
        const std::string marker = list->readTag(CloudFS::TAG_MAP_MARKER, false);
        const std::string length = list->readTag(CloudFS::TAG_COVERED_BYTES, false);
        // Only the exact text "true" sets the marker, and a length that does not start with a
        // number becomes 0.
        maps->push_back(std::make_unique<RemoteFileMap>(entry, marker == "true", std::atoi(length.c_str())));
    }
    return maps;
}

// The subclasses differ only in what they log and in mName, which is used for the error text: the
// plain name, or device and version joined by a dash.
int GetMapFileCallback::handleReply() {
    logReplyStart();
    TLVInputStream reply(mReceiver->getSeq(), mReceiver->getStream(), false);
    mRequestor->setMapFileVector(readRemoteMapList(reply, mName));
    return 0;
}

void GetMapFileByName_CB::noReceiverError() {
    KOLP_TRACE("getMapFile aborted path=%s name=%s, snapshot=%s\n", mPath.c_str(), mName.c_str(), mSnapshot.c_str());
}

void GetMapFileByName_CB::logReplyStart() {
    KOLP_TRACE("RESP START - Get Metadata - seq=%d path=%s name=%s snapshot=%s\n", mReceiver->getSeq(), mPath.c_str(),
               mName.c_str(), mSnapshot.c_str());
}

void GetMapFileByGUID_CB::noReceiverError() {
    KOLP_TRACE("getMapFileByGUID aborted device=%s version=%lld\n", mDevice.c_str(), mVersion);
}

void GetMapFileByGUID_CB::logReplyStart() {
    KOLP_TRACE("RESP START - Get Metadata By GUID - seq=%d device=%s version=%lld\n", mReceiver->getSeq(),
               mDevice.c_str(), mVersion);
}

int ReadMapFile_CB::handleReply() {
    TLVInputStream reply(mReceiver->getSeq(), mReceiver->getStream(), false);
    readMapFileReply(&reply, *mFolder, mMapFileName, mRequestor, mNested != 0);
    return 0;
}

void ReadMapFile_CB::noReceiverError() {
    DlogFunc(DLOG_ERROR, "Read Mapfile Aborted. MapFile name: %s\n", mMapFileName.c_str());
}

// Chunks reach the requestor before the map's name has been checked, so it may hold records of a
// reply that then fails. Only doneAddingDataChunks says that the whole list matched; an exception
// means it was not called.
void ReadMapFile_CB::readMapFileReply(InputStream* stream, const CloudFolder& folder,
                                      const std::string& mapFileName, DataChunkRequestor* requestor, bool nested) {
    HmacSha1 hmac;
    // The folder's key must supply 32 bytes. The same key and length are used for chunk
    // identifiers.
    hmac.init(folder.getKey(), 32);
    auto* reply = dynamic_cast<TLVInputStream*>(stream);
    // A stream that is not a TLVInputStream is read as plain records even when nested is set.
    if (nested && reply) {
        int type = 0;
        std::unique_ptr<TLVInputStream> message = reply->readMsg(&type, false);
        if (!message || type == 0) throw Exception("Failed to read exceptions version vector stream");
        if (type != CloudFS::TAG_DIRECT_REPLY && type != CloudFS::TAG_BLOCK_LIST_REPLY)
            throw Exception("Failed to read message version vector stream");
        // Each record here is an identifier, a URL tag and a four-byte length, read in that order.
        if (type == CloudFS::TAG_DIRECT_REPLY) {
            while (!message->eof()) {
                char id[kIdLength];
                if (readRecordPart(message.get(), id, kIdLength) == 0) break;
                const std::string url = message->readTag(CloudFS::TAG_STORAGE_URL, false);
                char lengthBytes[4];
                if (readRecordPart(message.get(), lengthBytes, 4) == 0)
                    throw Exception("Map file data is incorrect");
                const uint32_t length = TLVInputStream::convertToUnsignedInt(lengthBytes);
                // Compared while still unsigned: 4294967295 is refused here, whereas after the
                // cast to int it would be -1 and pass.
                if (length > static_cast<uint32_t>(kUnfittingMaxBlock)) throw Exception("Map file data is incorrect");
                requestor->addDataChunk(id, static_cast<int>(length), 0, false, url, false);
                // Only identifiers enter the digest, in the order of the reply; adding another
                // field or changing the order would make every map name mismatch.
                hmac.update(id, kIdLength);
            }
        } else {
            handleReplyWithoutUrlInternal(message.get(), folder, requestor, hmac, kIdLength);
        }
        message->close();
    } else {
        handleReplyWithoutUrlInternal(stream, folder, requestor, hmac, kIdLength);
    }
    checkMapName(hmac, mapFileName);
    requestor->doneAddingDataChunks();
}

// Reads records of an identifier and a three-byte length until the stream ends between two of
// them. idLength must not exceed kIdLength, the size of the local buffer.
void ReadMapFile_CB::handleReplyWithoutUrlInternal(InputStream* stream, const CloudFolder& folder,
                                                   DataChunkRequestor* requestor, HmacSha1& hmac, int idLength) {
    char id[kIdLength];
    for (;;) {
        if (readRecordPart(stream, id, idLength) == 0) break;
        unsigned char lengthBytes[3];
        if (readRecordPart(stream, reinterpret_cast<char*>(lengthBytes), 3) == 0)
            throw Exception("Map file data is incorrect");
        // High byte first: 01 00 00 gives 65536. The bytes are unsigned because a signed 0x80
        // would turn negative before the shift.
        int length = (lengthBytes[0] << 16) | (lengthBytes[1] << 8) | lengthBytes[2];
        if (length == 0) {
            // Zero stands for the folder's largest block, four times its average size in bytes. An
            // average of 4096 KB gives 4096 * 4096 = 16777216, the one size that does not fit; any
            // other result is logged but still used.
            length = folder.getAverageBlockSizeKb() * 4096;
            if (length != kUnfittingMaxBlock)
                DlogFunc(DLOG_ERROR, "ReadMapFile_CB::handleReply - chunkLength is 0 when maxBlockSize is %d\n",
                         length);
        }
        requestor->addDataChunk(id, length, 0, false, "", false);
        hmac.update(id, static_cast<size_t>(idLength));
    }
}

GetChunkCallback::GetChunkCallback(DownloadChunkData* chunk, StreamBuilder* builder, CloudFolder* folder,
                                   DataChunkRequestor* requestor, CancellableObj* cancellable)
    : SyncReplyCallback(cancellable), mRequestor(requestor), mBuilder(builder), mFolder(folder), mChunk(chunk) {}

GetChunkCallback::~GetChunkCallback() {
    // Still set only when handleReply did not get as far as handing the record on, for instance
    // after a failed decode.
    if (mOwnsChunk) delete mChunk;
}

namespace {

// A mock chunk's bytes are the folder's own, and some records waive the check.
bool idIsChecked(const CloudFolder& folder, const DownloadChunkData& chunk) {
    // Both conditions are needed: a dummy identifier in a folder without mock mode is still
    // checked.
    const bool mock = folder.getMockFilesMode() > 0 && DummyChunk::isDummyChunkId(chunk.getChunkId());
    return !chunk.skipIdCheck() && !mock;
}

void compareId(HmacSha1& id, const DownloadChunkData& chunk) {
    unsigned char computed[HmacSha1::kDigestLength];
    id.final(computed);
    if (std::memcmp(computed, chunk.getChunkId(), kIdLength) != 0) {
        DlogFunc(DLOG_ERROR, "Compare received chunk ID with the requested failed\n");
        throw Exception("Received an invalid chunk");
    }
}

}  // namespace

void DataChunkRequestor::takeChunk(std::unique_ptr<DownloadChunkData> chunk, std::unique_ptr<char[]> data,
                                   int decoded, const CloudFolder& folder) {
    // Checked before it is written, so writeChunk is not reached with bytes that fail. The record
    // and the data are freed when this call ends, by return or by exception, so the pointers
    // writeChunk gets are good only during its call.
    GetChunkCallback::checkChunk(data.get(), decoded, folder, *chunk);
    writeChunk(chunk.get(), data.get(), folder.getMockFilesMode());
}

// length is the count of bytes decoded, not the chunk's listed length: a chunk listed with 100
// bytes that decoded to 60 is hashed over 60, without the zeroed tail.
void GetChunkCallback::checkChunk(const char* data, int length, const CloudFolder& folder,
                                  const DownloadChunkData& chunk) {
    if (!idIsChecked(folder, chunk)) return;
    HmacSha1 id;
    id.init(folder.getKey(), 32);
    id.update(data, static_cast<size_t>(length));
    compareId(id, chunk);
}

std::unique_ptr<char[]> GetChunkCallback::decodeChunk(InputStream* source, StreamBuilder* builder,
                                                      const CloudFolder& folder, const DownloadChunkData& chunk,
                                                      bool exact, int* decoded) {
    const int capacity = chunk.getLength();
    // Filled by the reads; only a short chunk's tail is zeroed, below.
    std::unique_ptr<char[]> buffer(new char[static_cast<size_t>(capacity > 0 ? capacity : 1)]);
    InputStream* top = source;
    // These own the layers that top may point to, so they have to live until the last read and the
    // close.
    std::unique_ptr<EncryptedInputStream> decrypter;
    std::unique_ptr<CompressedInputStream> decompressor;
    if (!builder->addInputStreamAdapters(top, decrypter, decompressor, folder, kChunkBufferSize))
        throw Exception("readGetChunkReply: No available compress output stream");
    if (!top) throw Exception("readGetChunkReply: Failed to get input stream for reading chunk");
    // A caller that asks for the decoded count takes over the identifier check; otherwise it is
    // made here, unless the chunk is exempt.
    const bool checked = !decoded && idIsChecked(folder, chunk);
    HmacSha1 id;
    if (checked) id.init(folder.getKey(), 32);
    int total = 0;
    // With full reads, a chunk of 150000 bytes is taken as 65536, 65536 and 18928.
    while (total < capacity) {
        // Hashed a slice at a time, while the slice just read is still in
        // the cache, rather than in a second pass over the whole chunk.
        const int n = top->read(buffer.get() + total, std::min(kChunkBufferSize, capacity - total));
        if (n < 1) break;
        if (checked) id.update(buffer.get() + total, static_cast<size_t>(n));
        total += n;
    }
    // writeChunk is not told how many bytes were decoded, so the buffer must hold defined bytes up
    // to the listed length.
    std::memset(buffer.get() + total, 0, static_cast<size_t>(capacity - total));
    // More than the listed length would be cut off silently.
    char extra;
    // Asks for one byte more only when the buffer is full; a shorter chunk has already reached its
    // end.
    const bool tooLong = total == capacity && top->read(&extra, 1) > 0;
    top->close();
    // Portal chunks may be short and keep their zeroed tail; chunks from a storage URL may not.
    // Too long fails for both.
    if ((exact && total != capacity) || tooLong) {
        DlogFunc(DLOG_ERROR, "Chunk of %d bytes decoded to %d%s bytes\n", capacity, total, tooLong ? "+" : "");
        throw Exception("Received an invalid chunk");
    }
    if (checked) compareId(id, chunk);
    if (decoded) *decoded = total;
    return buffer;
}

int GetChunkCallback::handleReply() {
    // An owned record goes with its chunk, whose check (the costly part) the
    // requestor may then run on another thread.
    int decoded = 0;
    {
        // The inner block destroys the reply stream before the chunk is passed on.
        TLVInputStream reply(mReceiver->getSeq(), mReceiver->getStream(), false);
        mBuffer = decodeChunk(&reply, mBuilder, *mFolder, *mChunk, false, mOwnsChunk ? &decoded : nullptr);
    }
    // A borrowed record was decoded without a count, so its identifier has already been checked by
    // decodeChunk.
    if (!mOwnsChunk) {
        mRequestor->writeChunk(mChunk, mBuffer.get(), mFolder->getMockFilesMode());
        return 0;
    }
    std::unique_ptr<DownloadChunkData> chunk(mChunk);
    // Cleared because the local pointer owns the record now; the destructor would otherwise delete
    // it a second time.
    mChunk = nullptr;
    mRequestor->takeChunk(std::move(chunk), std::move(mBuffer), decoded, *mFolder);
    return 0;
}

GetChunkCallbackDirectAccess::GetChunkCallbackDirectAccess(DownloadChunkData* chunk, StreamBuilder* builder,
                                                           CloudFolder* folder, DataChunkRequestor* requestor,
                                                           CancellableObj* cancellable)
    : SyncReplyCallbackForDirectAccess(cancellable),
      mRequestor(requestor),
      mBuilder(builder),
      mFolder(folder),
      mChunk(chunk) {}

GetChunkCallbackDirectAccess::~GetChunkCallbackDirectAccess() = default;

std::unique_ptr<char[]> GetChunkCallbackDirectAccess::decodeBody(std::string& body, StreamBuilder* builder,
                                                                 const CloudFolder& folder,
                                                                 const DownloadChunkData& chunk) {
    if (body.empty()) {
        DlogFunc(DLOG_ERROR, "Empty storage answer for a chunk of %d bytes\n", chunk.getLength());
        throw Exception("Received an invalid chunk");
    }
    ExternBufferInputStream source(&body[0], static_cast<int>(body.size()));
    // No count is asked for, so the identifier is checked during decoding and the result can be
    // written at once.
    return GetChunkCallback::decodeChunk(&source, builder, folder, chunk, true);
}

// Fetches the whole body into memory first, then decodes it, all within this call.
int GetChunkCallbackDirectAccess::handleReply() {
    std::string body;
    S3Direct storage;
    if (!storage.init()) throw Exception("Failed to init direct storage access");
    storage.downloadChunk(mChunk->getUrl(), body);
    mBuffer = decodeBody(body, mBuilder, *mFolder, *mChunk);
    mRequestor->writeChunk(mChunk.get(), mBuffer.get(), mFolder->getMockFilesMode());
    return 0;
}

ThrottleCBDecorator::ThrottleCBDecorator(SyncReplyCallback_IF* callback, Semaphore* limit)
    : SyncReplyCB_Decorator(callback), mLimit(limit) {
    // The unit is held from construction to deletion, not just during execute, so a wrapper that
    // is never deleted keeps its unit for good. The semaphore must outlive the decorator.
    mLimit->acquire();
}

ThrottleCBDecorator::~ThrottleCBDecorator() { mLimit->release(); }

int PendingFileError_Decorator::execute() {
    std::unique_ptr<DownloadTaskException> failure;
    bool retry = false;
    try {
        return SyncReplyCB_Decorator::execute();
    } catch (...) {
        // Has to run inside the handler, while the exception is still in flight. A thread
        // interruption is caught too and becomes a cancel failure instead of travelling on.
        failure = DownloadTaskException::fromCurrentException(&retry);
    }
    // A true result means the handler has taken the object, so it is released; otherwise it is
    // deleted here. The caller gets 0 either way and learns of the failure only through the
    // handler.
    if (mErrorHandler->setException(failure.get(), retry)) failure.release();
    return 0;
}
