#pragma once
// Cuts a non-blocking byte stream into Kolp frames: reads the six-byte
// header, then the payload straight into the frame's own buffer. A length
// field of 0xFFFF is refused (-2). Does not own the stream. Main thread.
#include "common/AAPITypes.h"
#include "libaapi/AsyncPDURcvr.h"

class AsyncIStream;

class AsyncStrmPDURcvr : public AsyncPDURcvr {
public:
    explicit AsyncStrmPDURcvr(AsyncIStream* stream);
    ~AsyncStrmPDURcvr() override;
    AsyncStrmPDURcvr(const AsyncStrmPDURcvr&) = delete;
    AsyncStrmPDURcvr& operator=(const AsyncStrmPDURcvr&) = delete;

    int readPDU(uskb*& pdu, int& blockingService) override;
    int getFD() override;

private:
    AsyncIStream* mStream;
    int mMode = 0;
    unsigned char mHdr[kKolpHdrLen];
    unsigned char* mWritePos;
    int mBytesToRead = kKolpHdrLen;
    uskb* mFrame = nullptr;
};
