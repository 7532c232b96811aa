/*
 * Carries one request and one answer over a Unix stream socket. command connects, sends the dumped
 * message and a newline through writeAll, then has readLine collect bytes up to the next newline
 * and parses them. Socket errors and timeouts are thrown with who in front, while a malformed
 * answer throws the parser's own text.
 */
#include "tests/support/JsonLineChannel.h"

#include "common/ScopedFd.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace jsonline {

std::string readLine(int fd, std::chrono::steady_clock::time_point deadline, const std::string& what,
                     const std::string& who) {
    std::string line;
    while (true) {
        // Worked out anew on each pass, so partial reads and interrupted polls can't stretch the
        // total wait. The cast drops fractions, so less than a millisecond left counts as expired.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw std::runtime_error(who + ": no " + what + " in time");
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, int(left.count()));
        if (ready < 0 && errno != EINTR) throw std::runtime_error(who + ": poll failed");
        if (ready <= 0) continue;
        char buffer[65536];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error(who + ": stream ended before the " + what);
        line.append(buffer, size_t(n));
        // Only the new bytes are searched, since earlier passes found no newline: with 10 bytes
        // held and 4 read, the search starts at 10.
        size_t end = line.find('\n', line.size() - size_t(n));
        if (end != std::string::npos) return line.substr(0, end);
    }
}

void writeAll(int fd, const std::string& data, const std::string& who) {
    size_t done = 0;
    while (done < data.size()) {
        // send may accept only part of the data, hence the loop. MSG_NOSIGNAL makes a closed peer
        // an error here instead of a SIGPIPE that would end the test process.
        ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error(who + ": control write failed");
        done += size_t(n);
    }
}

JsonValue command(const std::string& socketPath, const JsonValue::Object& message, double waitSeconds,
                  const std::string& who) {
    ScopedFd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) throw std::runtime_error(who + ": socket failed");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must leave room for its terminating zero, which the memcpy below copies too.
    if (socketPath.size() >= sizeof addr.sun_path) throw std::runtime_error(who + ": control path too long");
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    if (connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error(who + ": cannot reach the control socket");
    writeAll(sock.get(), JsonValue(message).dump() + "\n", who);
    // The clock starts once the request is written, and fractions count: 0.5 gives 500 ms.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(long(waitSeconds * 1000));
    return JsonValue::parse(readLine(sock.get(), deadline, "answer", who));
}

}  // namespace jsonline
