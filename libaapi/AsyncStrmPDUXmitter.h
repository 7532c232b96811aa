#pragma once
// Writes Kolp frames to a non-blocking byte stream, one frame at a time; the
// frame it took is finished (poll) before it takes the next. Does not own
// the stream; owns the frame being written. Main thread.
#include "libaapi/AsyncPDUXmitter.h"

class AsyncOStream;

class AsyncStrmPDUXmitter : public AsyncPDUXmitter {
public:
    explicit AsyncStrmPDUXmitter(AsyncOStream* stream) : mStream(stream) {}
    ~AsyncStrmPDUXmitter() override;
    AsyncStrmPDUXmitter(const AsyncStrmPDUXmitter&) = delete;
    AsyncStrmPDUXmitter& operator=(const AsyncStrmPDUXmitter&) = delete;

    int write(uskb* pdu, int& blockingService) override;
    int poll(int& blockingService) override;
    int getFD() override;

private:
    // kAsyncOK when the current frame is done, kAsyncWouldBlock when part of
    // it is left, kAsyncIOError.
    int continueCurrent(int& blockingService);

    AsyncOStream* mStream;
    uskb* mCurPDU = nullptr;
};
