#pragma once
// A plain HTTP/1.1 server on 127.0.0.1 at a port the system picks, for the
// web views' tests: fixed answers by path (status, extra header lines,
// body), each of which can stop after some body bytes until the test
// releases it, or drop the connection there. One thread per connection,
// every answer ends the connection. Any thread may script it and read its
// record; the destructor ends every connection.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class WebTestServer {
public:
    static constexpr size_t kNever = static_cast<size_t>(-1);

    struct Answer {
        int status = 200;
        // Whole header lines without the line end, e.g. "Content-Type: text/html".
        std::vector<std::string> headers;
        std::string body;
        // After this many body bytes the answer waits for release().
        size_t holdAt = kNever;
        // After this many body bytes the connection is closed.
        size_t dropAt = kNever;
    };

    WebTestServer();
    ~WebTestServer();
    WebTestServer(const WebTestServer&) = delete;
    WebTestServer& operator=(const WebTestServer&) = delete;

    int port() const { return mPort; }
    // "http://127.0.0.1:<port>" followed by the path.
    std::string url(const std::string& path) const;
    // Answers requests for path (without its query); unknown paths get 404.
    void answer(const std::string& path, Answer answer);
    // Whether an answer is waiting at its holdAt within the time.
    bool waitForHeld(int timeoutMs = 30000);
    // Lets the waiting answers go on.
    void release();
    // The request targets (path and query) in the order they came.
    std::vector<std::string> requests() const;
    // The whole request heads, in the same order.
    std::vector<std::string> heads() const;

private:
    void acceptLoop();
    void serve(int fd);
    // Writes all of data; false when the peer has gone or the server stops.
    bool sendAll(int fd, const char* data, size_t size);

    int mListener = -1;
    int mPort = 0;
    std::atomic<bool> mStopping{false};
    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    std::map<std::string, Answer> mAnswers;
    std::vector<std::string> mRequests;
    std::vector<std::string> mHeads;
    int mHeld = 0;
    bool mReleased = false;
    std::vector<int> mOpen;
    std::vector<std::thread> mConnections;
    std::thread mAcceptor;
};
