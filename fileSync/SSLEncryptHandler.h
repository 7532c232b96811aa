#pragma once
// The EncryptHandler of transfers: AES-256-CBC through one OpenSSL EVP
// context that carries the chain from call to call.
#include "fileSync/EncryptHandler.h"

#include <openssl/evp.h>

class SSLEncryptHandler : public EncryptHandler {
public:
    SSLEncryptHandler();
    ~SSLEncryptHandler() override;
    SSLEncryptHandler(const SSLEncryptHandler&) = delete;
    SSLEncryptHandler& operator=(const SSLEncryptHandler&) = delete;

    // Copies the key and the IV; the raw key is not used.
    void initialize(const char* key, const AesKey* schedule, const char* iv) override;
    void encrypt(int mode, const char* buffer, char* out, int length) override;

private:
    void startChain(int mode);

    EVP_CIPHER_CTX* mCtx;
    AesKey mKey;
    unsigned char mIv[kBlockSize] = {};
    // The direction the context was set up for; -1 before the first call.
    int mMode = -1;
};
