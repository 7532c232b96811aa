#pragma once
// A pass-through output stream that computes the MD5 digest of what it
// forwards (blocks and map files sent, file digests). The digest is valid
// after close(). One thread at a time; the downstream stream is not owned
// and only close() closes it.
#include "common/OutputStream.h"

#include <openssl/evp.h>

class MD5Stream : public OutputStream {
public:
    static constexpr int kDigestLength = 16;

    MD5Stream();
    ~MD5Stream() override;
    MD5Stream(const MD5Stream&) = delete;
    MD5Stream& operator=(const MD5Stream&) = delete;

    // Starts a new digest; downstream may be null.
    void init(OutputStream* downstream);
    void write(char* data, int length) override;
    // Ends the digest and closes the downstream stream.
    void close() override;

    const unsigned char* getDigest() const { return mDigest; }
    bool isActive() const { return mActive; }

private:
    void finishDigest(unsigned char* out);

    unsigned char mDigest[kDigestLength] = {};
    EVP_MD_CTX* mCtx = nullptr;
    bool mActive = false;
    OutputStream* mDownstream = nullptr;
};
