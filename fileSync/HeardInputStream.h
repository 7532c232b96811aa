#pragma once
// The connection's input as the frame reader reads it, telling another
// thread whether the portal has been heard since a given moment. A link
// whose reader sits in one read the whole time has heard nothing; a reader
// busy handing a frame on is not waiting for the portal, so it does not
// count as silence. Reads belong to the reader thread; mark() and
// silentSince() may be called from any thread. The stream read from stays
// the caller's.
#include "common/InputStream.h"

#include <atomic>
#include <cstdint>

class HeardInputStream : public InputStream {
public:
    void bind(InputStream* in) { mIn = in; }

    int read(char* buffer, int length) override;
    void close() override;
    bool eof() override;

    // Where the reader stands now, to compare with later.
    uint64_t mark() const { return mReads.load(); }
    // True while the reader waits in a read that began after mark was
    // taken, or was already under way then, and no read has returned since.
    bool silentSince(uint64_t mark) const;

private:
    InputStream* mIn = nullptr;
    // Twice the reads that returned, plus one while a read is under way.
    std::atomic<uint64_t> mReads{0};
};
