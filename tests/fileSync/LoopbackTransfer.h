#pragma once
// The agent's SyncDispatcher on one end of a socket pair and a scripted
// portal on the other: the portal side collects every complete device
// request (its TLV message) and answers with reply sequences. For the cloud
// file-system client's unit tests; the end-to-end tests use the test portal.
#include "fileSync/DispatcherCallback.h"
#include "fileSync/SyncDispatcher.h"
#include "tests/fileSync/SocketPairStreams.h"
#include "tests/fileSync/TlvTestCodec.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace filesynctest {

class LoopbackTransfer : public DispatcherCallback {
public:
    struct Request {
        int seq = -1;
        std::string message;
    };

    // readTimeoutMs > 0: the agent's reads time out as a TLS read does, so
    // the dispatcher notices overdue replies on a silent connection.
    explicit LoopbackTransfer(int readTimeoutMs = 0);
    ~LoopbackTransfer() override;

    SyncDispatcher* dispatcher() const { return mDispatcher; }
    const FdInputStream& agentInput() const { return *mIn; }

    // The next complete request of the agent; seq -1 when none came in time.
    Request nextRequest(int timeoutMs = 20000);
    // Complete requests received and not yet taken.
    size_t pendingRequests();
    // A whole reply: the open frame, the message in data frames, the end.
    void reply(int seq, const std::string& message);
    // The dispatcher's connection ended (a reply time-out, a bad frame).
    int terminations() const { return mTerminations; }

    void terminated() override { ++mTerminations; }

private:
    void readFrames();
    void send(const std::string& bytes);
    bool readFully(char* buffer, size_t length);

    int mFds[2] = {-1, -1};
    std::unique_ptr<FdInputStream> mIn;
    std::unique_ptr<FdOutputStream> mOut;
    SyncDispatcher* mDispatcher = nullptr;
    std::thread mReader;
    std::mutex mLock;
    std::condition_variable mArrived;
    std::map<int, std::string> mOpen;
    std::deque<Request> mComplete;
    std::mutex mSendLock;
    std::atomic<int> mTerminations{0};
};


namespace loopbackframes {
constexpr int kRequestOpen = 4;
constexpr int kReplyOpen = 5;
constexpr int kRequestData = 6;
constexpr int kReplyData = 7;

inline std::string frame(int type, int seq, const std::string& body) {
    return u16(static_cast<unsigned>(type)) + u16(static_cast<unsigned>(seq)) + u16(static_cast<unsigned>(body.size())) + body;
}
}  // namespace loopbackframes

inline LoopbackTransfer::LoopbackTransfer(int readTimeoutMs) {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, mFds) != 0) throw std::runtime_error("socketpair");
    mIn = std::make_unique<FdInputStream>(mFds[0], readTimeoutMs);
    mOut = std::make_unique<FdOutputStream>(mFds[0]);
    mDispatcher = new SyncDispatcher(nullptr);
    mDispatcher->start(mIn.get(), mOut.get(), this);
    mReader = std::thread([this] { readFrames(); });
}

inline LoopbackTransfer::~LoopbackTransfer() {
    mDispatcher->aboutToStop();
    ::shutdown(mFds[0], SHUT_RDWR);
    mDispatcher->stop();
    mDispatcher->destroy();
    ::shutdown(mFds[1], SHUT_RDWR);
    mReader.join();
    ::close(mFds[0]);
    ::close(mFds[1]);
}

inline bool LoopbackTransfer::readFully(char* buffer, size_t length) {
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::read(mFds[1], buffer + done, length - done);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

inline void LoopbackTransfer::readFrames() {
    for (;;) {
        unsigned char header[6];
        if (!readFully(reinterpret_cast<char*>(header), sizeof header)) return;
        const int type = (header[0] << 8) | header[1];
        const int seq = (header[2] << 8) | header[3];
        std::string body((header[4] << 8) | header[5], '\0');
        if (!body.empty() && !readFully(&body[0], body.size())) return;
        std::lock_guard<std::mutex> lock(mLock);
        if (type == loopbackframes::kRequestOpen) {
            mOpen[seq].clear();
        } else if (type == loopbackframes::kRequestData && mOpen.count(seq)) {
            if (!body.empty()) {
                mOpen[seq] += body;
            } else {
                mComplete.push_back({seq, mOpen[seq]});
                mOpen.erase(seq);
                mArrived.notify_all();
            }
        }
    }
}

inline LoopbackTransfer::Request LoopbackTransfer::nextRequest(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mLock);
    if (!mArrived.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !mComplete.empty(); })) return {};
    Request request = mComplete.front();
    mComplete.pop_front();
    return request;
}

inline size_t LoopbackTransfer::pendingRequests() {
    std::lock_guard<std::mutex> lock(mLock);
    return mComplete.size();
}

inline void LoopbackTransfer::send(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mSendLock);
    FdOutputStream out(mFds[1]);
    out.write(const_cast<char*>(bytes.data()), static_cast<int>(bytes.size()));
}

inline void LoopbackTransfer::reply(int seq, const std::string& message) {
    std::string bytes = loopbackframes::frame(loopbackframes::kReplyOpen, seq, u16(200) + u16(0));
    for (size_t at = 0; at < message.size(); at += 16000) bytes += loopbackframes::frame(loopbackframes::kReplyData, seq, message.substr(at, 16000));
    send(bytes + loopbackframes::frame(loopbackframes::kReplyData, seq, ""));
}

}  // namespace filesynctest
