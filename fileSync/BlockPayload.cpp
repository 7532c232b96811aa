/*
 * Turns a block into the bytes to upload and their digest. The streams are chained from the
 * outside in: compressor, cipher, digest, vector, the first two only when the folder asks for
 * them. The digest therefore covers the bytes as stored, after compression and encryption. The
 * writer keeps its cipher stream and compressor between blocks and initializes them again for
 * each.
 */
#include "fileSync/BlockPayload.h"

#include "common/Exception.h"
#include "fileSync/CloudFolder.h"
#include "fileSync/CompressedOutputStream.h"
#include "fileSync/EncryptedOutputStream.h"

#include <algorithm>

namespace {

// Appends what it is given to a vector; the digest stream closes it.
class VectorSink : public OutputStream {
public:
    explicit VectorSink(std::vector<char>& to) : mTo(to) {}
    void write(char* data, int length) override { mTo.insert(mTo.end(), data, data + length); }
    void close() override {}

private:
    std::vector<char>& mTo;
};

}  // namespace

BlockPayloadWriter::BlockPayloadWriter(EncryptHandlerFactory* factory)
    : mEncrypt(std::make_unique<EncryptedOutputStream>(factory, false)) {}

BlockPayloadWriter::~BlockPayloadWriter() = default;

CompressedOutputStream& BlockPayloadWriter::compressorFor(const CloudFolder& folder) {
    const CompressionFactory* factory = folder.getCompressionFactory();
    if (!factory) throw Exception("No available compress output stream");
    // Reused until a folder with another method comes along.
    if (!mCompressor || mCompressorMethod != factory->getMethod()) {
        mCompressor = factory->newCompressedOutputStream();
        if (!mCompressor) throw Exception("No available compress output stream");
        mCompressorMethod = factory->getMethod();
    }
    return *mCompressor;
}

void BlockPayloadWriter::write(const CloudFolder& folder, const char* data, int length, const char* iv,
                               BlockPayload& out) {
    out.bytes.clear();
    // Stored deflate blocks and the cipher's IV and padding add little.
    out.bytes.reserve(static_cast<size_t>(length) + 1024);
    VectorSink sink(out.bytes);
    // The sink lives only for this call, so the digest stream is pointed at a new one each time.
    mDigest.init(&sink);
    char marker = 0x01;
    // Written straight to the digest stream, so the marker is neither compressed nor encrypted but
    // is digested: 3 plain bytes give 4 in out.bytes.
    mDigest.write(&marker, 1);
    OutputStream* output = &mDigest;
    if (const AesKey* key = folder.getAesEncryptKey()) {
        mEncrypt->initializeStream(&mDigest, key, iv, folder.getKey());
        output = mEncrypt.get();
    }
    if (folder.shouldCompress()) {
        CompressedOutputStream& compressor = compressorFor(folder);
        compressor.initializeStream(output, folder.getAverageBlockSizeKb() * 4096);
        compressor.writeMember(const_cast<char*>(data), length);
    } else {
        output->write(const_cast<char*>(data), length);
    }
    // Closes the outermost stream before the digest is read, as the cipher's padding still has to
    // pass through it.
    output->close();
    std::copy(mDigest.getDigest(), mDigest.getDigest() + MD5Stream::kDigestLength, out.digest);
}
