// Reading what the portal holds of a file: its map list, its map files and
// its chunks, singly or pipelined, and writing chunks at their positions.
#include "common/CaughtFailure.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/StringUtils.h"
#include "fileSync/Chunk.h"
#include "fileSync/ChunkData.h"
#include "fileSync/ChunkList.h"
#include "fileSync/CloudFolder.h"
#include "fileSync/DummyChunk.h"
#include "fileSync/FileSync.h"
#include "fileSync/HmacSha1.h"
#include "fileSync/KolpReceiver.h"
#include "fileSync/MapFile.h"
#include "fileSync/TLVInputStream.h"

#include <cerrno>
#include <cstring>
#include <memory>

namespace {

// Throws unless the whole text is a number that fits FileMap's int size. strtoll alone would
// accept trailing characters and clamp an overflow, hence the tests of the end pointer and of
// errno, which is cleared first because a success leaves it as it was. "65536" passes; "", "12x",
// "-1" and "2147483648" throw.
int parseEntrySize(const std::string& text, const std::string& file) {
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != 0 || errno != 0 || value < 0 || value > 0x7FFFFFFF)
        throw Exception("Invalid map entry size '" + text + "' for file " + file);
    return static_cast<int>(value);
}

bool isMockChunk(const CloudFolder& folder, const char* chunkId) {
    return folder.getMockFilesMode() > 0 && DummyChunk::isDummyChunkId(chunkId);
}

}  // namespace

void FileSync::getMapFileName(CloudFolder* folder, const std::string& snapshot, const std::string& path,
                              const std::string& name, std::vector<FileMap>& maps) {
    std::unique_ptr<KolpReceiver> receiver(mCloudFS->GetMapFileName2(folder, path, name, snapshot, nullptr));
    handleMapFileNameReply(*receiver, name, maps);
    receiver->close();
}

void FileSync::getMapFileNameByGuid(CloudFolder* folder, const FileGuid& guid, std::vector<FileMap>& maps) {
    std::unique_ptr<KolpReceiver> receiver(mCloudFS->GetMapFileNameByGUID(folder, guid, nullptr));
    handleMapFileNameReply(*receiver, guid.device + "-" + std::to_string(guid.version), maps);
    receiver->close();
}

void FileSync::handleMapFileNameReply(KolpReceiver& receiver, const std::string& name, std::vector<FileMap>& maps) {
    TLVInputStream reply(receiver.getSeq(), receiver.getStream(), false);
    readMapList(reply, name, maps);
}

// Appends to maps without clearing it, so earlier entries stay in front. A bad size throws midway
// and leaves the entries read before it. Any marker but the exact text "true" makes the entry a
// single block.
void FileSync::readMapList(TLVInputStream& reply, const std::string& name, std::vector<FileMap>& maps) {
    std::unique_ptr<InputStream> list(reply.readMsg(CloudFS::TAG_MAP_LIST, false));
    if (!list) throw Exception("File " + name + " can't be downloaded from portal. Try to upgrade portal version.");
    while (!list->eof()) {
        const std::string entry = list->readTag(CloudFS::TAG_MAP_NAME, false);
        const std::string marker = list->readTag(CloudFS::TAG_MAP_MARKER, false);
        const std::string size = list->readTag(CloudFS::TAG_COVERED_BYTES, false);
        maps.emplace_back(entry, marker == "true", parseEntrySize(size, name));
    }
}

void FileSync::readMapFile(CloudFolder* folder, const std::string& name, ChunkList& list) {
    std::unique_ptr<KolpReceiver> receiver(mCloudFS->BlockGetReplyNow(folder, name, BLOCK_TYPE_MAP_FILE));
    readMapFileReply(*folder, name, *receiver, list);
}

// Takes the whole record text out of the reply and closes the receiver before judging the text, so
// the reply is already finished with when parseMapFile rejects it.
void FileSync::readMapFileReply(const CloudFolder& folder, const std::string& name, KolpReceiver& receiver,
                                ChunkList& list) {
    std::string records;
    {
        TLVInputStream reply(receiver.getSeq(), receiver.getStream(), false);
        records = reply.readString(&reply);
    }
    receiver.close();
    parseMapFile(folder, name, records, list);
}

// Turns records, an identifier with a three-byte length behind it, into chunks of list in record
// order. Chunks are added while the digest is still running, so a mismatch throws with list
// already filled and the caller must not use it then. Empty records add nothing, but their digest
// is still compared with the name.
void FileSync::parseMapFile(const CloudFolder& folder, const std::string& name, const std::string& records,
                            ChunkList& list) {
    if (records.size() % MapFile::kRecordLength != 0) {
        DlogFunc(DLOG_ERROR, "Map file %s has a partial record (%zu bytes)\n", name.c_str(), records.size());
        throw Exception("Map file data is incorrect");
    }
    HmacSha1 hmac;
    hmac.init(folder.getKey(), 32);
    for (size_t at = 0; at < records.size(); at += MapFile::kRecordLength) {
        const char* record = records.data() + at;
        const auto* bytes = reinterpret_cast<const unsigned char*>(record) + ChunkMetaData::kChunkIdLength;
        // Big-endian: bytes 01 00 00 give 65536 and 00 10 02 give 4098. The bytes are read as
        // unsigned char, since a signed one from 0x80 up would be extended with its sign and spoil
        // the sum.
        const int length = (bytes[0] << 16) | (bytes[1] << 8) | bytes[2];
        list.addChunk(ChunkData(record, length, 0));
        // The digest covers the identifiers alone, in record order, so the same chunks in another
        // order belong to another map name.
        hmac.update(record, ChunkMetaData::kChunkIdLength);
    }
    unsigned char digest[HmacSha1::kDigestLength];
    hmac.final(digest);
    // Compares the leading hex digits of the name, two for each digest byte; whatever follows them
    // in the name plays no part.
    if (StringUtils::buffer2StrHex(digest, HmacSha1::kDigestLength) != name.substr(0, 2 * HmacSha1::kDigestLength)) {
        DlogFunc(DLOG_ERROR, "Compare received map name with the requested failed\n");
        throw Exception("Map file data is incorrect");
    }
}

int FileSync::getChunkFromPeer(CloudFolder* folder, const char* chunkId, char* buffer, int capacity) {
    std::unique_ptr<KolpReceiver> receiver(mCloudFS->BlockGetReplyNow(
        folder, std::string(chunkId, ChunkMetaData::kChunkIdLength), BLOCK_TYPE_CHUNK));
    return readGetChunkReply(folder, chunkId, *receiver, buffer, capacity, true);
}

// Asks for no check, because what is given is a key and not an identifier that the content could
// be hashed against.
int FileSync::getChunkFromPeerByKey(CloudFolder* folder, const std::string& key, char* buffer, int capacity) {
    std::unique_ptr<KolpReceiver> receiver(mCloudFS->BlockGetReplyNow(folder, key, BLOCK_TYPE_CHUNK));
    return readGetChunkReply(folder, key.c_str(), *receiver, buffer, capacity, false);
}

// The reply read here may belong to an earlier get, so what follows BlockGet goes by out and not
// by the arguments: the identifier to check, and whether that get was made by key. The folder is
// the exception. The reply is decoded and checked with the one passed now, so gets that share a
// pending list must share a folder's keys.
int FileSync::getChunkFromPeerAsync(CloudFolder* folder, const char* chunkId, long long position, char* buffer,
                                    RestoreChunkData& out, int capacity, std::vector<RestoreChunkData>& pending) {
    std::unique_ptr<KolpReceiver> receiver(mCloudFS->BlockGet(
        folder, std::string(chunkId, ChunkMetaData::kChunkIdLength), BLOCK_TYPE_CHUNK, position, &out, pending));
    if (!receiver) return 0;
    return readGetChunkReply(folder, out.chunkId, *receiver, buffer, capacity, !out.byKey);
}

int FileSync::getChunkFromPeerByKeyAsync(CloudFolder* folder, const std::string& key, long long position,
                                         char* buffer, RestoreChunkData& out, int capacity,
                                         std::vector<RestoreChunkData>& pending) {
    std::unique_ptr<KolpReceiver> receiver(
        mCloudFS->BlockGet(folder, key, BLOCK_TYPE_CHUNK, position, &out, pending, true));
    if (!receiver) return 0;
    return readGetChunkReply(folder, out.chunkId, *receiver, buffer, capacity, !out.byKey);
}

int FileSync::readBlockGetReply(CloudFolder* folder, char* buffer, RestoreChunkData& out, int capacity,
                                std::vector<RestoreChunkData>& pending) {
    std::unique_ptr<KolpReceiver> receiver(mCloudFS->readBlockGetReply(&out, pending));
    if (!receiver) return 0;
    return readGetChunkReply(folder, out.chunkId, *receiver, buffer, capacity, !out.byKey);
}

int FileSync::readGetChunkReply(CloudFolder* folder, const char* chunkId, KolpReceiver& receiver, char* buffer,
                                int capacity, bool check) {
    TLVInputStream reply(receiver.getSeq(), receiver.getStream(), false);
    const int total = readChunkReply(*folder, chunkId, reply, buffer, capacity, check);
    receiver.close();
    return total;
}

// Unwraps one chunk into buffer. top starts as the raw reply and is moved to the outermost of the
// decrypting and decompressing streams the builder stacks on it; decrypter and decompressor own
// those layers and must outlive the last use of top. Returns the plain length, which may be below
// capacity.
int FileSync::readChunkReply(const CloudFolder& folder, const char* chunkId, TLVInputStream& reply, char* buffer,
                             int capacity, bool check) {
    InputStream* top = &reply;
    std::unique_ptr<EncryptedInputStream> decrypter;
    std::unique_ptr<CompressedInputStream> decompressor;
    if (!mStreamBuilder->addInputStreamAdapters(top, decrypter, decompressor, folder, 65536))
        throw Exception("readGetChunkReply: No available compress output stream");
    int total = 0;
    while (total < capacity) {
        const int n = top->read(buffer + total, capacity - total);
        if (n <= 0) break;
        total += n;
    }
    // A cut chunk would be written as if whole.
    char extra;
    // A chunk of exactly capacity bytes and a longer one both end the loop with a full buffer, and
    // one more byte tells them apart. With capacity 65536, a chunk of 65536 bytes passes and one
    // of 65537 throws.
    if (total == capacity && top->read(&extra, 1) > 0)
        throw Exception("readGetChunkReply: chunk larger than " + std::to_string(capacity) + " bytes");
    top->close();
    // The identifier is recomputed from the plain bytes with the folder's key, so this has to come
    // after decrypting and decompressing. Dummy chunks in mock mode are exempt.
    if (check && !isMockChunk(folder, chunkId)) {
        const Chunk chunk(buffer, total, folder.getKey(), 32);
        if (std::memcmp(chunk.getChunkId(), chunkId, ChunkMetaData::kChunkIdLength) != 0) {
            DlogFunc(DLOG_ERROR, "Compare received chunk ID with the requested failed\n");
            throw Exception("Received an invalid chunk");
        }
    }
    return total;
}

// Takes the replies still due and drops them unread, for a download that ends early. pending is
// empty on return, whether or not all of them came.
void FileSync::resetBlockGetReply(std::vector<RestoreChunkData>& pending) {
    while (!pending.empty()) {
        RestoreChunkData entry;
        try {
            std::unique_ptr<KolpReceiver> receiver(mCloudFS->readBlockGetReply(&entry, pending));
            if (!receiver) break;
        } catch (...) {
            const CaughtFailure failure = CaughtFailure::current();
            // With the link gone or the run cancelled there is no point in waiting for further
            // replies. Other recognised failures are logged, and the loop goes on to the next
            // reply.
            if (failure.kind() == CaughtFailure::Kind::Connection || failure.kind() == CaughtFailure::Kind::Canceled)
                break;
            if (!failure.isException()) throw;
            DlogFunc(DLOG_DEBUG, "resetBlockGetReply: %s\n", failure.message().c_str());
        }
    }
    pending.clear();
}

void FileSync::writeChunk(const char* chunkId, char* data, int length, long long position, OutputStream* output,
                          FileSyncStatistics& statistics, long long& written, int mockMode) {
    // writezeros does the write itself, so it must stay last, behind both tests. A nonzero result
    // falls back to writing the chunk's own bytes.
    const bool zeros = mockMode != 0 && DummyChunk::isDummyChunkId(chunkId) &&
                       output->writezeros(position, length, mockMode == 2) == 0;
    if (zeros) {
        DlogFunc(DLOG_DEBUG, "mock chunk id '%s'\n",
                 StringUtils::hexEncode(chunkId, ChunkMetaData::kChunkIdLength).c_str());
    } else {
        if (output->seekp(position) != 0) throw Exception("writeChunk: failed to seek to " + std::to_string(position));
        output->write(data, length);
    }
    statistics.incrementTotalChunksSize(length);
    written += length;
}

// Sends the get for chunk and writes whichever reply comes back, which may be an earlier one's:
// identifier and position are therefore taken from reply. If the pipeline holds two gets, the call
// that asks for a third chunk may write the first. Returns 0 whether or not something was written;
// failures throw.
int FileSync::getChunkFromCloud(const ChunkToFetch& chunk, char* buffer, int capacity, OutputStream* output,
                                FileSyncStatistics& statistics, long long& written, long long& fetched,
                                std::vector<RestoreChunkData>& pending) {
    RestoreChunkData reply;
    const int length =
        chunk.byKey
            ? getChunkFromPeerByKeyAsync(chunk.folder, chunk.idOrKey, chunk.position, buffer, reply, capacity, pending)
            : getChunkFromPeerAsync(chunk.folder, chunk.idOrKey.data(), chunk.position, buffer, reply, capacity,
                                    pending);
    // A sequence number below zero means that no reply was read. The length cannot tell this,
    // since 0 is also what an empty chunk would give.
    if (reply.seq < 0) return 0;
    writeChunk(reply.chunkId, buffer, length, reply.position, output, statistics, written,
               chunk.folder->getMockFilesMode());
    statistics.incrementTotalReqChunksSize(length);
    fetched += length;
    return 0;
}

// Copies a chunk from the local file in place of fetching it. buffer needs room for
// local.getLength() bytes, as no capacity is passed. The bytes are hashed again before they are
// written, so output is untouched when 4 is returned; a read that ends early throws instead.
int FileSync::getChunkFromFile(CloudFolder* folder, const ChunkData& local, long long position, char* buffer,
                               OutputStream* output, FileSyncStatistics& statistics, InputStream* localStream,
                               long long& written, int mockMode) {
    if (localStream->seekg(local.getOffset()) != 0) {
        const int code = errno;
        DlogFunc(DLOG_DEBUG, "getChunkFromFile: Seek returned %d on offset %lld. Probably, file changed during processing\n",
                 code, local.getOffset());
        statistics.setErrMsg("File changed during processing. errno " + std::to_string(code));
        return 4;
    }
    int done = 0;
    while (done < local.getLength()) {
        const int n = localStream->read(buffer + done, local.getLength() - done);
        if (n <= 0) throw Exception("DownloadFile: Failed to read chunk from local file");
        done += n;
    }
    // The local file may have changed in place since it was chunked.
    if (!(mockMode != 0 && DummyChunk::isDummyChunkId(local.getChunkId()))) {
        const Chunk chunk(buffer, done, folder->getKey(), 32);
        if (std::memcmp(chunk.getChunkId(), local.getChunkId(), ChunkMetaData::kChunkIdLength) != 0) {
            DlogFunc(DLOG_DEBUG, "getChunkFromFile: chunk at offset %lld changed. File changed during processing\n",
                     local.getOffset());
            statistics.setErrMsg("File changed during processing");
            return 4;
        }
    }
    writeChunk(local.getChunkId(), buffer, done, position, output, statistics, written, mockMode);
    return 0;
}

// Reports the bytes gathered since the last call and then zeroes both counters, so the callback
// gets increments: 4096 bytes and then 8192 more arrive as 4096 and 8192, not 12288. A nonzero
// answer is returned as it is, with the counters left alone.
int FileSync::updateStatus(SyncProgCallback* callback, bool discardPending, long long& written, long long& fetched,
                           std::vector<RestoreChunkData>& pending) {
    if (callback) {
        const int rc = callback->updateTransferred("", 0, written, fetched);
        if (rc != 0) {
            DlogFunc(DLOG_DEBUG, "Download file has been stopped(2)\n");
            if (discardPending) resetBlockGetReply(pending);
            return rc;
        }
    }
    written = 0;
    fetched = 0;
    return 0;
}
