#include "tests/support/AAPIRawPeer.h"

#include "common/SocketHelpers.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace {

void putU16(std::string& out, unsigned value) {
    out += static_cast<char>(value >> 8 & 0xFF);
    out += static_cast<char>(value & 0xFF);
}

unsigned getU16(const char* at) {
    return static_cast<unsigned>(static_cast<unsigned char>(at[0])) << 8 | static_cast<unsigned char>(at[1]);
}

bool waitReadable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    int rc;
    do rc = poll(&p, 1, timeoutMs);
    while (rc < 0 && errno == EINTR);
    return rc > 0;
}

}  // namespace

AAPIRawPeer::AAPIRawPeer(const std::string& socketPath, bool listenNow) : mPath(socketPath) {
    mListen = rs_create_and_bind_unix(SOCK_STREAM, socketPath.c_str());
    if (mListen < 0) throw std::runtime_error("AAPIRawPeer: cannot bind " + socketPath);
    if (listenNow) startListening();
}

AAPIRawPeer::~AAPIRawPeer() {
    closeConnection();
    if (mListen >= 0) close(mListen);
    unlink(mPath.c_str());
}

void AAPIRawPeer::startListening() {
    if (listen(mListen, 16) != 0) throw std::runtime_error("AAPIRawPeer: cannot listen on " + mPath);
}

bool AAPIRawPeer::accept(int timeoutMs) {
    if (!waitReadable(mListen, timeoutMs)) return false;
    int fd = ::accept(mListen, nullptr, nullptr);
    if (fd < 0) return false;
    closeConnection();
    mConn = fd;
    return true;
}

bool AAPIRawPeer::readExact(char* into, size_t size, int timeoutMs) {
    while (size > 0) {
        if (!waitReadable(mConn, timeoutMs)) return false;
        ssize_t got = ::read(mConn, into, size);
        if (got <= 0) return false;
        into += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

bool AAPIRawPeer::readFrame(Frame& out, int timeoutMs) {
    char header[6];
    if (!readExact(header, sizeof header, timeoutMs)) return false;
    out.type = getU16(header);
    out.seq = getU16(header + 2);
    out.payload.assign(getU16(header + 4), '\0');
    return readExact(&out.payload[0], out.payload.size(), timeoutMs);
}

std::vector<AAPIRawPeer::Frame> AAPIRawPeer::readRequest(int timeoutMs) {
    std::vector<Frame> frames;
    Frame next;
    while (readFrame(next, timeoutMs)) {
        frames.push_back(next);
        if (next.type == 2 && next.payload.empty()) break;
    }
    return frames;
}

bool AAPIRawPeer::write(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(mConn, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void AAPIRawPeer::closeConnection() {
    if (mConn >= 0) close(mConn);
    mConn = -1;
}

bool AAPIRawPeer::waitClosed(int timeoutMs) {
    char scratch[4096];
    for (;;) {
        if (!waitReadable(mConn, timeoutMs)) return false;
        ssize_t got = ::read(mConn, scratch, sizeof scratch);
        if (got <= 0) return true;
    }
}

std::string AAPIRawPeer::frame(unsigned type, unsigned seq, const std::string& payload) {
    std::string out;
    putU16(out, type);
    putU16(out, seq);
    putU16(out, static_cast<unsigned>(payload.size()));
    return out + payload;
}

std::string AAPIRawPeer::responseHeader(unsigned seq, unsigned status, unsigned contentType,
                                        const std::vector<std::string>& extensions) {
    std::string payload;
    putU16(payload, status);
    payload += static_cast<char>(contentType);
    payload += '\0';
    for (const std::string& line : extensions) {
        putU16(payload, 0);
        putU16(payload, static_cast<unsigned>(line.size()));
        payload += line;
    }
    return frame(1, seq, payload);
}

std::string AAPIRawPeer::responseBody(unsigned seq, const std::vector<std::string>& pieces) {
    std::string out;
    for (const std::string& piece : pieces) out += frame(3, seq, piece);
    return out + frame(3, seq, "");
}
