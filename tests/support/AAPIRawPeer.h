#pragma once
// The agent's end of the local socket at the byte level, for client tests
// that need frames the real server never writes: listens on a unix socket
// the test names, accepts one connection at a time, hands over the frames
// the client wrote and writes whatever bytes the test gives. Blocking
// calls with generous time limits; one thread at a time.
#include <string>
#include <vector>

class AAPIRawPeer {
public:
    struct Frame {
        unsigned type;
        unsigned seq;
        std::string payload;
    };

    // Binds socketPath; without listenNow connects are refused until
    // startListening.
    explicit AAPIRawPeer(const std::string& socketPath, bool listenNow = true);
    ~AAPIRawPeer();
    AAPIRawPeer(const AAPIRawPeer&) = delete;
    AAPIRawPeer& operator=(const AAPIRawPeer&) = delete;

    void startListening();
    // The next pending connection replaces the current one.
    bool accept(int timeoutMs = 20000);
    bool readFrame(Frame& out, int timeoutMs = 20000);
    // Frames up to and including the empty body frame that ends a request.
    std::vector<Frame> readRequest(int timeoutMs = 20000);
    bool write(const std::string& bytes);
    void closeConnection();
    // True once the client closed its end (anything it still sent is dropped).
    bool waitClosed(int timeoutMs = 20000);
    int connectionFd() const { return mConn; }

    // A frame: six header bytes and the payload.
    static std::string frame(unsigned type, unsigned seq, const std::string& payload);
    // A response header frame: status, content type, a zero byte, then
    // each extension as type 0, its length and its text.
    static std::string responseHeader(unsigned seq, unsigned status, unsigned contentType = 0,
                                      const std::vector<std::string>& extensions = {});
    // The body frames of a response, then its end frame.
    static std::string responseBody(unsigned seq, const std::vector<std::string>& pieces);

private:
    bool readExact(char* into, size_t size, int timeoutMs);

    std::string mPath;
    int mListen = -1;
    int mConn = -1;
};
