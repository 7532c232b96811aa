#pragma once
// A source of whole frames for an AAPI connection. readPDU answers 1 with a
// new frame (the caller owns it: six header bytes then the payload), -1 when
// it would block (blockingService: 1 readable, 2 writable), 0 at the end of
// the stream, -2 on an error. getFD() < 0: nothing to watch. Main thread.
class uskb;

class AsyncPDURcvr {
public:
    virtual ~AsyncPDURcvr() = default;
    virtual int readPDU(uskb*& pdu, int& blockingService) = 0;
    virtual int getFD() = 0;
    virtual void setEventState(bool) {}
};
