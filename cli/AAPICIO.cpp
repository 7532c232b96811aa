/*
 * Opens, reads, writes and closes the unix stream socket under an AAPI channel. Each call leaves
 * its errno in the record, while its result tells the caller whether to go on. Reads and writes
 * may move fewer bytes than asked, and the channel layer loops over them.
 */
#include "cli/AAPICIO.h"

#include "common/Paths.h"
#include "common/SocketHelpers.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace {

constexpr int kConnectAttempts = 10;
constexpr int kRefusedPauseMs = 1000;
constexpr int kReceiveTimeoutSeconds = 120;

void realPause(int milliseconds) { ZVSleep(milliseconds); }

std::atomic<AAPICIO_pause_fn> gPause{realPause};

// The error arrives as an argument, taken from errno before close could change it.
int connectionFailed(AAPICIO_conn* conn, int fd, int error) {
    if (fd >= 0) close(fd);
    conn->fd = -1;
    conn->error = error;
    return error == EACCES ? -2 : -1;
}

}  // namespace

void AAPICIO_set_pause(AAPICIO_pause_fn pause) { gPause = pause ? pause : realPause; }

size_t AAPICIO_overhead() { return sizeof(AAPICIO_conn); }

// The time-out is set before connecting; when it expires, a later recv fails and the read returns
// -1.
int AAPICIO_create_connection(AAPICIO_conn* conn, const char*, int endless) {
    conn->error = 0;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return connectionFailed(conn, -1, errno);
    if (!endless && SetSocketReadTimeout(fd, kReceiveTimeoutSeconds) != 0)
        return connectionFailed(conn, fd, errno);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = Paths::get(PathId::ApiSocket);
    // An equal size is refused too, because the terminating zero must also fit in sun_path.
    if (path.size() >= sizeof address.sun_path) return connectionFailed(conn, fd, ENAMETOOLONG);
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    for (int attempt = 1;; ++attempt) {
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
        // Saved at once, since the pause below may change errno.
        int error = errno;
        if (error != ECONNREFUSED) return connectionFailed(conn, fd, error);
        // The pause also follows the last refusal, so giving up takes about ten seconds. Other
        // errors, such as a missing socket file, fail without waiting.
        gPause.load()(kRefusedPauseMs);
        if (attempt == kConnectAttempts) return connectionFailed(conn, fd, error);
    }
    conn->fd = fd;
    return 0;
}

void AAPICIO_close_connection(AAPICIO_conn* conn) {
    if (conn->fd >= 0) close(conn->fd);
    // Resetting fd makes a second close do nothing.
    conn->fd = -1;
}

int AAPICIO_read(AAPICIO_conn* conn, void* buffer, size_t n, int abort) {
    for (;;) {
        ssize_t got = recv(conn->fd, buffer, n, 0);
        conn->error = got < 0 ? errno : 0;
        if (got >= 0) return static_cast<int>(got);
        // With abort set, a signal ends the read with -1 instead of restarting it.
        if (errno != EINTR || abort) return -1;
    }
}

int AAPICIO_write(AAPICIO_conn* conn, const void* buffer, size_t n, int abort) {
    for (;;) {
        ssize_t sent = send(conn->fd, buffer, n, MSG_NOSIGNAL);
        conn->error = sent < 0 ? errno : 0;
        if (sent >= 0) return static_cast<int>(sent);
        if (errno != EINTR || abort) return -1;
    }
}
