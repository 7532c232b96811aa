#pragma once
// The data of one Block Put, made apart from the request that carries it so
// that any thread can make it: the marker byte, then the chunk's bytes
// compressed (when the folder compresses) and encrypted under the IV (when
// it encrypts), and the MD5 digest of all of it. The request writes the
// bytes into its data tag unchanged, so the wire format does not depend on
// the thread that made them.
#include "fileSync/MD5Stream.h"

#include <memory>
#include <vector>

class CloudFolder;
class CompressedOutputStream;
class EncryptedOutputStream;
class EncryptHandlerFactory;

struct BlockPayload {
    std::vector<char> bytes;
    unsigned char digest[MD5Stream::kDigestLength] = {};
};

// Keeps the streams (a deflate state, a cipher) for the next payload it
// makes. One thread at a time.
class BlockPayloadWriter {
public:
    explicit BlockPayloadWriter(EncryptHandlerFactory* factory);
    ~BlockPayloadWriter();
    BlockPayloadWriter(const BlockPayloadWriter&) = delete;
    BlockPayloadWriter& operator=(const BlockPayloadWriter&) = delete;

    // iv: 16 bytes, read only when the folder encrypts.
    void write(const CloudFolder& folder, const char* data, int length, const char* iv, BlockPayload& out);

private:
    CompressedOutputStream& compressorFor(const CloudFolder& folder);

    MD5Stream mDigest;
    std::unique_ptr<EncryptedOutputStream> mEncrypt;
    std::unique_ptr<CompressedOutputStream> mCompressor;
    int mCompressorMethod = -1;
};
