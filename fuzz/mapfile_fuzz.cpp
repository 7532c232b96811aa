// Reads arbitrary download replies the way a restore does: the first byte
// picks the reader (the map list of Get Metadata, a map file with its name
// check, a chunk reply through the download stack with its identity check,
// plain or gzip-compressed and encrypted), the rest is the reply.
#include "common/BufferInputStream.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "fileSync/ChunkList.h"
#include "fileSync/CloudFolder.h"
#include "fileSync/EncryptHandlerFactory.h"
#include "fileSync/FileSync.h"
#include "fileSync/SSLEncryptHandler.h"
#include "fileSync/TLVInputStream.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

struct SSLFactory : EncryptHandlerFactory {
    std::unique_ptr<EncryptHandler> getEncryptHandler() override { return std::make_unique<SSLEncryptHandler>(); }
};

const std::string kKey(32, '\x42');

void readReply(int reader, const std::string& reply) {
    SSLFactory factory;
    FileSync fileSync(nullptr, &factory, 0, nullptr, false);
    CloudFolder folder;
    folder.init(1, reader == 3, reader == 3, kKey.data(), MockFilesOff, FolderChunking{false, 1, 640000}, 0, "");
    ExternBufferInputStream source(const_cast<char*>(reply.data()), static_cast<int>(reply.size()));
    if (reader == 1) {
        // The name is taken from the front of the input, the records after it.
        const size_t split = reply.empty() ? 0 : static_cast<unsigned char>(reply[0]) % 48;
        const std::string name = reply.substr(std::min(reply.size(), size_t{1}), split);
        ChunkList list;
        FileSync::parseMapFile(folder, name, reply.substr(std::min(reply.size(), split + 1)), list);
        return;
    }
    TLVInputStream message(1, &source, false);
    if (reader == 0) {
        std::vector<FileMap> maps;
        FileSync::readMapList(message, "fuzz", maps);
        return;
    }
    std::vector<char> buffer(4096);
    const char chunkId[20] = {};
    fileSync.readChunkReply(folder, chunkId, message, buffer.data(), static_cast<int>(buffer.size()), true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (gDLevel = 0, true);
    (void)quiet;
    if (size < 1) return 0;
    try {
        readReply(data[0] % 4, std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    } catch (const Exception&) {
        // Refusing bad input is the expected outcome.
    }
    return 0;
}
