// Reads arbitrary block replies through the download stack (marker byte,
// decryption, gzip or snappy) to the end, for every compression method with
// and without AES: the bytes a portal or storage URL may send.
#include "common/BufferInputStream.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "fileSync/EncryptHandlerFactory.h"
#include "fileSync/SSLEncryptHandler.h"
#include "fileSync/StreamBuilder.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

struct SSLFactory : EncryptHandlerFactory {
    std::unique_ptr<EncryptHandler> getEncryptHandler() override { return std::make_unique<SSLEncryptHandler>(); }
};

// The seeds' key: 32 bytes of 0x42.
const std::string kKey(32, '\x42');

void readThrough(const uint8_t* data, size_t size, int method, bool encrypt) {
    CloudFolder folder;
    folder.init(1, method >= 0, encrypt, kKey.data(), MockFilesOff, FolderChunking{false, 64, 640000},
                method < 0 ? 0 : method, "");
    std::string copy(reinterpret_cast<const char*>(data), size);
    ExternBufferInputStream source(copy.data(), static_cast<int>(copy.size()));
    InputStream* stream = &source;
    std::unique_ptr<EncryptedInputStream> decrypter;
    std::unique_ptr<CompressedInputStream> decompressor;
    SSLFactory factory;
    StreamBuilder builder(&factory);
    try {
        if (!builder.addInputStreamAdapters(stream, decrypter, decompressor, folder, 65536)) return;
        std::vector<char> buffer(65536);
        while (stream->read(buffer.data(), static_cast<int>(buffer.size())) > 0) {
        }
    } catch (const Exception&) {
        // Refusing bad input is the expected outcome.
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (gDLevel = 0, true);
    (void)quiet;
    // -1: no compression; 0 gzip; 1 snappy; 7 a method without a reader.
    for (int method : {-1, 0, 1, 7})
        for (bool encrypt : {false, true}) readThrough(data, size, method, encrypt);
    return 0;
}
