#pragma once
// The agent's end of the local socket at the byte level, for client tests
// that need frames the real server never writes: listens on a unix socket
// the test names, accepts one connection at a time, hands over the frames
// the client wrote and writes whatever bytes the test gives. Blocking
// calls with generous time limits; one thread at a time. The frames to
// write come from the builders of AAPIFrames.h.
#include "tests/support/AAPIFrames.h"

#include <string>
#include <vector>

class AAPIRawPeer {
public:
    // Binds socketPath; without listenNow connects are refused until
    // startListening.
    explicit AAPIRawPeer(const std::string& socketPath, bool listenNow = true);
    ~AAPIRawPeer();
    AAPIRawPeer(const AAPIRawPeer&) = delete;
    AAPIRawPeer& operator=(const AAPIRawPeer&) = delete;

    void startListening();
    // The next pending connection replaces the current one.
    bool accept(int timeoutMs = 20000);
    bool readFrame(aapitest::RawFrame& out, int timeoutMs = 20000);
    // Frames up to and including the empty body frame that ends a request.
    std::vector<aapitest::RawFrame> readRequest(int timeoutMs = 20000);
    bool write(const std::string& bytes);
    void closeConnection();
    // True once the client closed its end (anything it still sent is dropped).
    bool waitClosed(int timeoutMs = 20000);
    int connectionFd() const { return mConn; }

private:
    bool readExact(char* into, size_t size, int timeoutMs);

    std::string mPath;
    int mListen = -1;
    int mConn = -1;
};
