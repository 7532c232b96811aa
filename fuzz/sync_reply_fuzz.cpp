// Reads arbitrary replies of a stepwise download the way its reply handlers
// do: the first byte picks the reader (the map list of Get Metadata; a map
// file's records, plain or nested in 238/239, with the name check; a chunk
// fetched from a storage URL through the download stack, plain or
// gzip-compressed and encrypted, with its identity check), the rest is the
// reply.
#include "common/BufferInputStream.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "fileSync/CloudFolder.h"
#include "fileSync/EncryptHandlerFactory.h"
#include "fileSync/SSLEncryptHandler.h"
#include "fileSync/StreamBuilder.h"
#include "fileSync/TLVInputStream.h"
#include "libcloudBackup/syncTransfer/DownloadReplyCallbacks.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

struct SSLFactory : EncryptHandlerFactory {
    std::unique_ptr<EncryptHandler> getEncryptHandler() override { return std::make_unique<SSLEncryptHandler>(); }
};

// Keeps what a download would be handed, to touch every byte of it.
struct Requestor : DataChunkRequestor {
    int addDataChunk(const char* chunkId, int length, long long, bool, const std::string& url, bool) override {
        sum += static_cast<unsigned char>(chunkId[0]) + static_cast<size_t>(length) + url.size();
        return length;
    }
    void writeChunk(DownloadChunkData*, char*, MockFilesMode) override {}
    size_t sum = 0;
};

const std::string kKey(32, '\x42');

void readReply(int reader, std::string reply) {
    CloudFolder folder;
    const bool layered = reader == 4;
    folder.init(1, layered, layered, kKey.data(), MockFilesOff, FolderChunking{false, 1, 640000}, 0, "");
    if (reader == 0) {
        ExternBufferInputStream source(&reply[0], static_cast<int>(reply.size()));
        TLVInputStream message(1, &source, false);
        readRemoteMapList(message, "fuzz");
        return;
    }
    if (reader == 1 || reader == 2) {
        // The name is taken from the front of the input, the reply after it.
        const size_t split = reply.empty() ? 0 : static_cast<unsigned char>(reply[0]) % 48;
        const std::string name = reply.substr(std::min(reply.size(), size_t{1}), split);
        std::string rest = reply.substr(std::min(reply.size(), split + 1));
        ExternBufferInputStream source(&rest[0], static_cast<int>(rest.size()));
        TLVInputStream message(1, &source, false);
        Requestor requestor;
        ReadMapFile_CB::readMapFileReply(&message, folder, name, &requestor, reader == 2);
        return;
    }
    SSLFactory factory;
    StreamBuilder builder(&factory);
    const char chunkId[20] = {};
    const DownloadChunkData chunk(chunkId, 4096, 0, false, reader == 3);
    GetChunkCallbackDirectAccess::decodeBody(reply, &builder, folder, chunk);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (gDLevel = 0, true);
    (void)quiet;
    if (size < 1) return 0;
    try {
        readReply(data[0] % 5, std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    } catch (const Exception&) {
        // Refusing bad input is the expected outcome.
    }
    return 0;
}
