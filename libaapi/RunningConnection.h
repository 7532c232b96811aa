#pragma once
// One accepted client of the local API socket: byte streams over its
// descriptor, the frame receiver and transmitter on them and the AAPI
// handler routing through the default response map. Owned by the local
// server, which closes the descriptor after destroying the connection.
// Main thread.
#include "libaapi/AAPIConnHandler.h"
#include "libaapi/AsyncStrmPDURcvr.h"
#include "libaapi/AsyncStrmPDUXmitter.h"
#include "libagent/AsyncStream.h"

#include <memory>

class NASSession;

class RunningConnection {
public:
    explicit RunningConnection(int fd);
    // The handler goes before the session it may still refer to.
    ~RunningConnection();
    RunningConnection(const RunningConnection&) = delete;
    RunningConnection& operator=(const RunningConnection&) = delete;

    int fd() const { return mFd; }
    AAPIConnHandler* handler() { return mHandler.get(); }
    // Takes the session; null when the connection runs in someone else's.
    void setSession(NASSession* session) { mSession = session; }
    NASSession* session() const { return mSession; }
    // A peer turned away, kept only to be told why.
    void setRefused() { mRefused = true; }
    bool refused() const { return mRefused; }

private:
    int mFd;
    AsyncFDIStream mInput;
    AsyncFDOStream mOutput;
    AsyncStrmPDURcvr mReceiver;
    AsyncStrmPDUXmitter mTransmitter;
    std::unique_ptr<AAPIConnHandler> mHandler;
    NASSession* mSession = nullptr;
    bool mRefused = false;
};
