#pragma once
// A sink of whole frames for an AAPI connection. write answers 1 when it
// took the frame (now its own, maybe still partly unwritten), -1 when the
// caller keeps it and retries once the descriptor is ready, -2 on an error.
// poll continues a frame it holds. Main thread.
class uskb;

class AsyncPDUXmitter {
public:
    virtual ~AsyncPDUXmitter() = default;
    virtual int write(uskb* pdu, int& blockingService) = 0;
    virtual int poll(int& blockingService) = 0;
    virtual int getFD() = 0;
    virtual void setEventState(bool) {}
};
