#include "tests/support/LoopbackPeers.h"

#include "tests/support/LoopbackSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace {

// A socket bound to 127.0.0.1 at a system-chosen port.
int boundLoopback(int* port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        throw std::runtime_error("cannot bind on loopback");
    }
    *port = ntohs(address.sin_port);
    return fd;
}

}  // namespace

// Bound but never listening: the port stays ours and connects get a reset.
RefusingPort::RefusingPort() : mSocket(-1), mPort(0) { mSocket = boundLoopback(&mPort); }

RefusingPort::~RefusingPort() { close(mSocket); }

SilentListener::SilentListener(bool full) : mListener(-1), mFiller(-1), mPort(0) {
    mListener = boundLoopback(&mPort);
    if (listen(mListener, full ? 0 : 8) != 0) {
        close(mListener);
        throw std::runtime_error("listen failed");
    }
    // A backlog of 0 still queues one connection; that one fills it.
    if (full) mFiller = connectLoopback(mPort);
}

SilentListener::~SilentListener() {
    if (mFiller >= 0) close(mFiller);
    close(mListener);
}
