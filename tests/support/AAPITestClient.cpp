/*
 * Plays the client's side of the framed protocol on a unix socket, with its own encoding and
 * decoding of frames. A test connects, then calls request, which sends the header, the body pieces
 * and an empty end frame in one go and gathers the reply until its own empty end frame. One
 * descriptor and a running sequence number are the state shared between calls. Errors appear as
 * errno values from connectTo and as false elsewhere.
 */
#include "tests/support/AAPITestClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

void putU16(std::string& out, unsigned value) {
    out += static_cast<char>((value >> 8) & 0xFF);
    out += static_cast<char>(value & 0xFF);
}

// The casts to unsigned char keep bytes from 0x80 up from turning negative where char is signed.
// The bytes 0x01 and 0xF4 give 256 + 244 = 500.
unsigned getU16(const char* at) {
    return (static_cast<unsigned>(static_cast<unsigned char>(at[0])) << 8) | static_cast<unsigned char>(at[1]);
}

std::string frame(unsigned type, unsigned seq, const std::string& payload) {
    std::string out;
    putU16(out, type);
    putU16(out, seq);
    putU16(out, static_cast<unsigned>(payload.size()));
    return out + payload;
}

}  // namespace

AAPITestClient::~AAPITestClient() { disconnect(); }

int AAPITestClient::connectTo(const std::string& path) {
    disconnect();
    sockaddr_un address{};
    // A path that fills sun_path exactly is refused too, since the copy below includes the
    // terminating zero.
    if (path.size() >= sizeof address.sun_path) return ENAMETOOLONG;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // Saved before close, which may change errno.
        int err = errno;
        close(fd);
        return err;
    }
    mFd = fd;
    return 0;
}

void AAPITestClient::disconnect() {
    if (mFd >= 0) close(mFd);
    mFd = -1;
}

bool AAPITestClient::sendAll(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(mFd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// A single deadline covers the whole block: each round waits only for the time left, so a peer
// sending byte by byte cannot stretch the limit.
bool AAPITestClient::readExact(char* into, size_t size, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t done = 0;
    while (done < size) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{mFd, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        ssize_t n = read(mFd, into + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool AAPITestClient::readFrame(unsigned& type, unsigned& seq, std::string& payload, int timeoutMs) {
    char hdr[6];
    if (!readExact(hdr, sizeof hdr, timeoutMs)) return false;
    type = getU16(hdr);
    seq = getU16(hdr + 2);
    payload.assign(getU16(hdr + 4), '\0');
    return payload.empty() || readExact(&payload[0], payload.size(), timeoutMs);
}

bool AAPITestClient::request(int method, const std::string& uri, const std::string& body, AAPITestResponse& out,
                             const unsigned char* sessionId, int timeoutMs) {
    if (mFd < 0) return false;
    out = AAPITestResponse();
    // The frame field has 16 bits, so the number wraps: after 65535 comes 0.
    unsigned seq = ++mSeq & 0xFFFF;
    // Fixed part of the request header: the method in byte 0, the session id in bytes 2 to 17,
    // left zero if none is given, and the URI's length in bytes 18 and 19, high byte first.
    std::string hdr(20, '\0');
    hdr[0] = static_cast<char>(method);
    if (sessionId) memcpy(&hdr[2], sessionId, 16);
    hdr[18] = static_cast<char>((uri.size() >> 8) & 0xFF);
    hdr[19] = static_cast<char>(uri.size() & 0xFF);
    std::string bytes = frame(0, seq, hdr + uri);
    // A frame's length field ends at 65535, so the body is cut. One of 70000 bytes goes out as
    // 65534 and 4466; an empty body adds nothing here and leaves just the end frame.
    for (size_t at = 0; at < body.size(); at += 65534) bytes += frame(2, seq, body.substr(at, 65534));
    bytes += frame(2, seq, "");
    if (!sendAll(bytes)) return false;
    for (;;) {
        unsigned type = 0, got = 0;
        std::string payload;
        if (!readFrame(type, got, payload, timeoutMs)) return false;
        // Frames of another sequence number, such as the rest of a reply that an earlier call gave
        // up on, are skipped.
        if (got != seq) continue;
        if (type == 1) {
            if (payload.size() < 4) return false;
            out.status = static_cast<int>(getU16(payload.data()));
            out.contentType = static_cast<unsigned char>(payload[2]);
            size_t at = 4;
            // Each entry is a 4-byte head, whose last two bytes hold the length, and then the
            // text. Fewer than 4 bytes left over end the loop.
            while (at + 4 <= payload.size()) {
                size_t len = getU16(payload.data() + at + 2);
                out.lines.push_back(payload.substr(at + 4, len));
                at += 4 + len;
            }
        } else if (type == 3) {
            if (payload.empty()) return true;
            out.body += payload;
        }
    }
}

// Data that still arrives is read and dropped until the peer's end shows up as a read of 0 or a
// real error. The descriptor stays open afterwards, so disconnect is still needed to release it.
bool AAPITestClient::waitClosed(int timeoutMs) {
    if (mFd < 0) return true;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{mFd, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        ssize_t n = read(mFd, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
    }
}
