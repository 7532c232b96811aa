/*
 * Keeps one listening descriptor and at most one accepted connection, and works on them with poll,
 * read and send. Requests are read in layers: readRequest collects frames from readFrame, which
 * takes a 6-byte header and then the payload length it names through readExact. Reads and writes
 * need an earlier successful accept, and accept needs a listening socket. Setup errors are thrown,
 * while later failures come back as false or as a shorter list of frames.
 */
#include "tests/support/AAPIRawPeer.h"

#include "common/SocketHelpers.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace {

// A signal restarts the wait with the full limit. A hangup or error also counts as readable, and
// the read that follows tells them from data.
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
    // The old connection is dropped only after a new one was accepted, so a timeout leaves it
    // usable.
    closeConnection();
    mConn = fd;
    return true;
}

// The limit applies to each wait, not to the whole block, so a slow sender can take longer in
// total. A size of 0 succeeds without touching the socket, which is what an empty payload needs.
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

bool AAPIRawPeer::readFrame(aapitest::RawFrame& out, int timeoutMs) {
    unsigned char header[6];
    if (!readExact(reinterpret_cast<char*>(header), sizeof header, timeoutMs)) return false;
    out.type = AAPIConnWire::getU16(header);
    out.seq = AAPIConnWire::getU16(header + 2);
    out.payload.assign(AAPIConnWire::getU16(header + 4), '\0');
    return readExact(&out.payload[0], out.payload.size(), timeoutMs);
}

std::vector<aapitest::RawFrame> AAPIRawPeer::readRequest(int timeoutMs) {
    std::vector<aapitest::RawFrame> frames;
    aapitest::RawFrame next;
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
