/*
 * Serves scripted HTTP answers over loopback: an acceptor thread gives each connection its own
 * thread, which reads one request head, records it, looks up the answer by path and sends it,
 * pausing or cutting it off where the script says. One mutex guards the answers, the record, the
 * open descriptors and the hold state, and one condition variable carries both the news of a hold
 * and its release. An answer has to be set before its request arrives, or the client gets 404.
 */
#include "tests/support/WebTestServer.h"

#include "tests/support/LoopbackSocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace {

const char* reasonPhrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    default: return "Status";
    }
}

}  // namespace

WebTestServer::WebTestServer() {
    mListener = listenLoopback(64, &mPort);
    mAcceptor = std::thread([this] { acceptLoop(); });
}

WebTestServer::~WebTestServer() {
    // The flag goes up before the lock is taken, so a connection accepted around now is either
    // already in mOpen and shut down here, or closed by the acceptor when it sees the flag.
    // Setting mReleased frees threads waiting at a hold, which could otherwise not be joined.
    mStopping = true;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mReleased = true;
        for (int fd : mOpen) shutdown(fd, SHUT_RDWR);
    }
    mChanged.notify_all();
    shutdown(mListener, SHUT_RDWR);
    // Only the acceptor adds to mConnections, so it must have ended before that list is walked;
    // the threads are joined without the lock, which each needs to finish.
    mAcceptor.join();
    close(mListener);
    for (std::thread& connection : mConnections) connection.join();
}

std::string WebTestServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(mPort) + path;
}

void WebTestServer::answer(const std::string& path, Answer answer) {
    std::lock_guard<std::mutex> lock(mMutex);
    mAnswers[path] = std::move(answer);
}

bool WebTestServer::waitForHeld(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return mHeld > 0; });
}

void WebTestServer::release() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Nothing sets this back, so holds reached later go straight through.
        mReleased = true;
    }
    mChanged.notify_all();
}

std::vector<std::string> WebTestServer::requests() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRequests;
}

std::vector<std::string> WebTestServer::heads() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mHeads;
}

void WebTestServer::acceptLoop() {
    while (!mStopping) {
        const int fd = accept4(mListener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (mStopping) return;
            continue;
        }
        std::lock_guard<std::mutex> lock(mMutex);
        if (mStopping) {
            close(fd);
            return;
        }
        mOpen.push_back(fd);
        mConnections.emplace_back([this, fd] { serve(fd); });
    }
}

bool WebTestServer::sendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        if (mStopping) return false;
        // Without MSG_NOSIGNAL, writing to a peer that has gone would raise SIGPIPE, which by
        // default ends the whole test process.
        const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

void WebTestServer::serve(int fd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        head.append(buffer, static_cast<size_t>(got));
    }
    const size_t firstBlank = head.find(' ');
    const size_t secondBlank = firstBlank == std::string::npos ? firstBlank : head.find(' ', firstBlank + 1);
    Answer answer;
    answer.status = 404;
    if (secondBlank != std::string::npos) {
        const std::string target = head.substr(firstBlank + 1, secondBlank - firstBlank - 1);
        std::lock_guard<std::mutex> lock(mMutex);
        mRequests.push_back(target);
        mHeads.push_back(head.substr(0, head.find("\r\n\r\n")));
        const auto found = mAnswers.find(target.substr(0, target.find('?')));
        if (found != mAnswers.end()) answer = found->second;
    }
    std::string response = "HTTP/1.1 " + std::to_string(answer.status) + " " + reasonPhrase(answer.status) +
                           "\r\nContent-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n";
    for (const std::string& line : answer.headers) response += line + "\r\n";
    response += "\r\n";
    bool open = sendAll(fd, response.data(), response.size());
    // With a 10-byte body, holdAt 4 and dropAt 7, 4 bytes go out, the thread waits, 3 more follow
    // and the connection closes short of the announced length. With dropAt 3 instead, stop is 3
    // and the hold is not reached.
    const size_t stop = std::min({answer.holdAt, answer.dropAt, answer.body.size()});
    if (open) open = sendAll(fd, answer.body.data(), stop);
    if (open && stop == answer.holdAt && stop < answer.body.size()) {
        std::unique_lock<std::mutex> lock(mMutex);
        ++mHeld;
        mChanged.notify_all();
        mChanged.wait(lock, [this] { return mReleased; });
        --mHeld;
    }
    const size_t end = std::min(answer.dropAt, answer.body.size());
    if (open && end > stop) open = sendAll(fd, answer.body.data() + stop, end - stop);
    if (open && end == answer.body.size()) {
        // Lets the client read everything before the close.
        shutdown(fd, SHUT_WR);
        pollfd wait{fd, POLLIN, 0};
        while (!mStopping && poll(&wait, 1, 200) >= 0) {
            if (!(wait.revents & POLLIN)) continue;
            if (recv(fd, buffer, sizeof buffer, 0) <= 0) break;
        }
    }
    std::lock_guard<std::mutex> lock(mMutex);
    // Erased and closed under one lock, so the destructor cannot shut down a number the system has
    // since given to another descriptor.
    mOpen.erase(std::remove(mOpen.begin(), mOpen.end(), fd), mOpen.end());
    close(fd);
}
