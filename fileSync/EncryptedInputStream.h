#pragma once
// The AES-256-CBC layer of a download: consumes the 16-byte IV, decrypts in
// the caller's buffer and strips the PKCS#7 padding at the end. The last
// whole block is held back until the source shows its end, so the padding
// is found whether the source reports eof() early or only answers 0.
// Padding that is not 1..16 equal bytes, or ciphertext that is not whole
// blocks, throws: a cut or altered stream never yields a wrong count.
// One stream, one chain, one thread; the source is not owned.
#include "common/InputStream.h"
#include "fileSync/EncryptHandlerFactory.h"

#include <memory>

class EncryptedInputStream : public InputStream {
public:
    // Shorter reads are served from a small plaintext buffer of our own.
    static constexpr int kMinReadLength = 2 * EncryptHandler::kBlockSize;

    explicit EncryptedInputStream(EncryptHandlerFactory* factory);
    ~EncryptedInputStream() override;
    EncryptedInputStream(const EncryptedInputStream&) = delete;
    EncryptedInputStream& operator=(const EncryptedInputStream&) = delete;

    // Reads the IV: Exception "Failed to read iv " when 16 bytes are not there.
    void initializeStream(InputStream* source, const AesKey* decryptKey, const char* key);
    // Plaintext bytes at the start of buffer; 0 at the end.
    int read(char* buffer, int length) override;
    void close() override;
    // Always false: read until read() answers 0.
    bool eof() override { return false; }

private:
    // Up to length bytes from the source; marks the end when it shows.
    int readSource(char* buffer, int length);
    int finish(char* buffer, int total);
    // Whole blocks into buffer (length >= kMinReadLength).
    int readBlocks(char* buffer, int length);

    std::unique_ptr<EncryptHandler> mHandler;
    InputStream* mSource = nullptr;
    char mCarry[EncryptHandler::kBlockSize] = {};
    int mCarryCount = 0;
    bool mSourceEnded = false;
    bool mDone = false;
    char mPlain[4 * EncryptHandler::kBlockSize] = {};
    int mPlainPosition = 0;
    int mPlainLength = 0;
};
