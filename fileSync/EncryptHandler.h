#pragma once
// The block cipher behind the encrypted streams: AES-256-CBC in place. The
// handler's IV is the running chaining value, so successive encrypt calls
// continue one chain: one handler serves exactly one stream, one thread.
#include "fileSync/AesKey.h"

class EncryptHandler {
public:
    static constexpr int kBlockSize = 16;

    virtual ~EncryptHandler() = default;
    // key: the raw folder key; schedule: the key to use; iv: 16 bytes.
    virtual void initialize(const char* key, const AesKey* schedule, const char* iv) = 0;
    // mode 1 encrypts, 0 decrypts; length is a multiple of 16. out may be
    // buffer itself.
    virtual void encrypt(int mode, const char* buffer, char* out, int length) = 0;
};
