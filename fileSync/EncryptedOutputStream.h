#pragma once
// The AES-256-CBC layer of an upload: writes the 16-byte IV in clear, then
// the ciphertext of everything written, then PKCS#7 padding (1 to 16 bytes)
// at flush or close. Whole blocks are encrypted as they come, at most 15
// bytes are carried; the caller's buffer is left as it was. One stream, one
// chain, one thread.
#include "common/OutputStream.h"
#include "fileSync/EncryptHandlerFactory.h"

#include <memory>

class EncryptedOutputStream : public OutputStream {
public:
    // ownsTarget: delete the target with this stream.
    EncryptedOutputStream(EncryptHandlerFactory* factory, bool ownsTarget);
    ~EncryptedOutputStream() override;
    EncryptedOutputStream(const EncryptedOutputStream&) = delete;
    EncryptedOutputStream& operator=(const EncryptedOutputStream&) = delete;

    // Starts a stream to target and writes the IV to it.
    void initializeStream(OutputStream* target, const AesKey* encryptKey, const char* iv, const char* key);
    void write(char* data, int length) override;
    // Writes the padded final block; nothing may be written after it.
    void flush() override;
    // Pads unless flush did, then closes the target.
    void close() override;

private:
    void writeBlocks(const char* data, int length);

    std::unique_ptr<EncryptHandler> mHandler;
    OutputStream* mTarget = nullptr;
    bool mOwnsTarget;
    char mCarry[EncryptHandler::kBlockSize] = {};
    int mCarryCount = 0;
    bool mPendingFlush = true;
    std::unique_ptr<char[]> mCipher;
};
