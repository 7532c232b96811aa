#pragma once
// The client of a RedirectOutPipe; called on the main thread.
class RedirectOutPipeCallback {
public:
    virtual ~RedirectOutPipeCallback() = default;
    // A chunk as read, or in line mode one line with a terminating zero and a
    // length that counts it. false pauses reading until the pipe's resume().
    virtual bool processOutput(const void* data, int length) = 0;
    // The output has ended; the pipe's read end is closed and unregistered.
    virtual void pipeGotEOF() = 0;
};
