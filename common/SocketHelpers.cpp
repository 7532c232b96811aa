/*
 * Wraps the socket calls so that the address length follows from the family, errno survives
 * cleanup, and failures come down to a few return values. The rs_create_and_ functions build on
 * rs_create, which sets close-on-exec, and they close the descriptor again when a later step
 * fails. A caller therefore gets either a descriptor it owns or a negative result with nothing to
 * release. The state shared between calls is the ring of text buffers behind rs_inet_ntoa.
 */
#include "common/SocketHelpers.h"

#include "common/Dlog.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// Index 0 holds /32 and index 31 holds /1: for bits = 24 the shift is 8, giving 0xFFFFFF00 at
// index 8. The loop ends at 1 because shifting a 32-bit value by 32 is undefined, so /0 is not in
// the table.
constexpr std::array<uint32_t, 32> makeMasks() {
    std::array<uint32_t, 32> masks{};
    for (int bits = 32; bits >= 1; --bits)
        masks[static_cast<size_t>(32 - bits)] = 0xFFFFFFFFu << (32 - bits);
    return masks;
}
constexpr std::array<uint32_t, 32> kNetmasks = makeMasks();

char sNtoaRing[5][16];
std::atomic<unsigned> sNtoaNext{0};

// Closes fd without losing the errno of the call that failed.
void closeKeepErrno(int fd) {
    int saved = errno;
    close(fd);
    errno = saved;
}

int setIntOption(int fd, int level, int name, int value) {
    return setsockopt(fd, level, name, &value, sizeof value);
}

// Zero seconds means no timeout to the kernel, so the socket call may then wait forever.
int setTimeout(int fd, int name, int seconds) {
    timeval tv{};
    tv.tv_sec = seconds;
    return setsockopt(fd, SOL_SOCKET, name, &tv, sizeof tv);
}

}  // namespace

int ZVSleep(int milliseconds) {
    if (milliseconds < 0) milliseconds = 0;
    // Split because the nanosecond field must stay below one second: 1500 ms becomes 1 s and
    // 500000000 ns. After a signal, nanosleep leaves the remaining time in left, and the loop
    // sleeps just that.
    timespec wanted{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    timespec left{};
    while (nanosleep(&wanted, &left) != 0 && errno == EINTR) wanted = left;
    return 0;
}

int GetSockIOError() {
    // Reads errno as it stands, so call it straight after the failed socket call, before logging
    // or closing can change it.
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS ? -2 : -1;
}

void SetTCPBufferSize(int, int) {}

int GetTCPBufferSize(int) { return 0; }

int SetSocketReadTimeout(int fd, int seconds) { return setTimeout(fd, SO_RCVTIMEO, seconds); }

int SetSocketWriteTimeout(int fd, int seconds) { return setTimeout(fd, SO_SNDTIMEO, seconds); }

void SetSocketKeepAlive(int fd, int idleSeconds, int probeInterval, int probeCount) {
    if (setIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1) != 0) {
        DlogFunc(DLOG_ERROR, "Failed to set SO_KEEPALIVE on %d", fd);
        return;
    }
    // The chain stops at the first option refused, so errno belongs to that one, and keep-alive
    // stays on with the system's values for the options not set. With 60, 10 and 5, a silent peer
    // is given up after about 60 + 5 * 10 = 110 seconds.
    if (setIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, idleSeconds) != 0 ||
        setIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, probeInterval) != 0 ||
        setIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT, probeCount) != 0)
        DlogFunc(DLOG_ERROR, "Failed to set the keep-alive timing on %d: %s", fd, strerror(errno));
}

void SetSocketNoDelayMode(int fd, int on) {
    if (setIntOption(fd, IPPROTO_TCP, TCP_NODELAY, on) != 0)
        DlogFunc(DLOG_DEBUG, "SetSocketNoDelayMode: TCP_NODELAY on %d: %s", fd, strerror(errno));
}

void SetSocketDSCP(int fd, int value) {
    if (setIntOption(fd, IPPROTO_IP, IP_TOS, value) != 0)
        DlogFunc(DLOG_ERROR, "Failed to set DSCP to %d on socket %d", value, fd);
}

// Ends the sending side: the peer reads end of stream while this side can still receive. The
// descriptor must still be closed.
int rs_shutdown(int fd) { return shutdown(fd, SHUT_WR); }

int getLocalAddress(int fd, char* buffer, int size) {
    sockaddr_storage local;
    if (getSockName(fd, &local) != 0 || !buffer || size <= 0) return -1;
    const void* field;
    // inet_ntop takes the bare address, not the whole socket address. A buffer of INET6_ADDRSTRLEN
    // bytes fits either family; one too small for the text gives -1 with ENOSPC.
    if (local.ss_family == AF_INET)
        field = &reinterpret_cast<const sockaddr_in&>(local).sin_addr;
    else if (local.ss_family == AF_INET6)
        field = &reinterpret_cast<const sockaddr_in6&>(local).sin6_addr;
    else
        return -1;
    return inet_ntop(local.ss_family, field, buffer, static_cast<socklen_t>(size)) ? 0 : -1;
}

int getSockName(int fd, sockaddr_storage* address) {
    memset(address, 0, sizeof *address);
    socklen_t length = sizeof *address;
    return getsockname(fd, reinterpret_cast<sockaddr*>(address), &length);
}

void zero_addr(sockaddr_storage* address) {
    memset(address, 0, sizeof *address);
    address->ss_family = AF_INET;
}

int sizeOfAddr(const sockaddr* address) {
    if (address->sa_family == AF_INET) return sizeof(sockaddr_in);
    if (address->sa_family == AF_INET6) return sizeof(sockaddr_in6);
    return -1;
}

// Stores the port as given, without conversion, so callers pass htons(8080) and not 8080. An
// address of another family is left unchanged.
void rs_set_port(uint16_t port, sockaddr* address) {
    if (address->sa_family == AF_INET) reinterpret_cast<sockaddr_in*>(address)->sin_port = port;
    else if (address->sa_family == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(address)->sin6_port = port;
}

uint16_t rs_get_port(const sockaddr* address) {
    if (address->sa_family == AF_INET) return reinterpret_cast<const sockaddr_in*>(address)->sin_port;
    if (address->sa_family == AF_INET6)
        return reinterpret_cast<const sockaddr_in6*>(address)->sin6_port;
    return 0;
}

// Handles the two families sizeOfAddr knows; unix sockets are refused here, which is why
// rs_create_and_bind_unix calls bind itself.
int rs_bind(int fd, const sockaddr* address) {
    int length = sizeOfAddr(address);
    if (length < 0) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    return bind(fd, address, static_cast<socklen_t>(length));
}

ssize_t rs_sendto(int fd, const void* buffer, size_t length, int flags, const sockaddr* address) {
    int addressLength = sizeOfAddr(address);
    if (addressLength < 0) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    return sendto(fd, buffer, length, flags, address, static_cast<socklen_t>(addressLength));
}

ssize_t rs_send(int fd, const void* buffer, size_t length, int flags) {
    return send(fd, buffer, length, flags);
}

int rs_accept(int fd, sockaddr_storage* address) {
    socklen_t length = sizeof(sockaddr_storage);
    int client = accept(fd, reinterpret_cast<sockaddr*>(address), address ? &length : nullptr);
    if (client < 0) return -1;
    // On some systems an accepted socket inherits the listener's non-blocking flag, so the mode is
    // set explicitly.
    if (SetSocketBlockingMode(client, true) == -1) {
        closeKeepErrno(client);
        return -1;
    }
    return client;
}

int rs_create(int family, int type, int protocol) {
    int fd = socket(family, type, protocol);
    if (fd < 0 && errno == EINVAL) fd = socket(family, type, protocol);
    if (fd >= 0 && SetFDInheritable(fd, 0) == -1) {
        closeKeepErrno(fd);
        fd = -1;
    }
    if (fd < 0) {
        // Logging may change errno, which callers read after the -1.
        int saved = errno;
        DlogFunc(DLOG_ERROR, "Failed to create socket");
        errno = saved;
    }
    return fd;
}

int rs_connect(int fd, const sockaddr* address) {
    int length = sizeOfAddr(address);
    if (length < 0) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    if (connect(fd, address, static_cast<socklen_t>(length)) == 0) return 0;
    // After -2 the descriptor must be kept: the caller waits until it is writable and then reads
    // SO_ERROR for the outcome.
    return errno == EAGAIN || errno == EINPROGRESS ? -2 : -1;
}

namespace {
// A socket of the address's family, the port set in the address; -1 when
// the family is unknown or the socket fails.
int createForAddress(int type, int protocol, uint16_t port, sockaddr* address) {
    if (sizeOfAddr(address) < 0) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    int fd = rs_create(address->sa_family, type, protocol);
    if (fd < 0) return -1;
    rs_set_port(port, address);
    return fd;
}
}  // namespace

int rs_create_and_bind(int type, int protocol, uint16_t port, sockaddr* address) {
    int fd = createForAddress(type, protocol, port, address);
    if (fd < 0) return -1;
    // SO_REUSEADDR has to be set before the bind to have an effect on it; it lets a restarted
    // server take a port whose old connections are still in TIME_WAIT.
    if (setIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1) != 0 || rs_bind(fd, address) != 0) {
        closeKeepErrno(fd);
        return -1;
    }
    return fd;
}

int rs_create_and_bind_multicast(int type, int protocol, uint16_t port, const sockaddr* group) {
    if (group->sa_family != AF_INET) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    int fd = rs_create(AF_INET, type, protocol);
    if (fd < 0) return fd;
    int rc = setIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    if (rc < 0) {
        DlogFunc(DLOG_ERROR, "bind_multicast so_reuseaddr failed with rc = %d", rc);
        closeKeepErrno(fd);
        return rc;
    }
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    // Converts the port itself, unlike rs_create_and_bind: pass 5000 here, but htons(5000) there.
    any.sin_port = htons(port);
    rc = bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
    if (rc < 0) {
        DlogFunc(DLOG_ERROR, "bind_multicast failed to bind rc=%d", rc);
        closeKeepErrno(fd);
        return rc;
    }
    ip_mreq membership{};
    membership.imr_multiaddr = reinterpret_cast<const sockaddr_in*>(group)->sin_addr;
    // With the wildcard as interface, the kernel picks the one on which to join the group.
    membership.imr_interface.s_addr = htonl(INADDR_ANY);
    rc = setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership);
    if (rc < 0) {
        int saved = errno;
        DlogFunc(DLOG_ERROR,
                 "bind_multicast ip_add_membership failed with rc = %d, fd = %d, errno = %d, "
                 "description : %s",
                 rc, fd, saved, strerror(saved));
        close(fd);
        errno = saved;
        return rc;
    }
    return fd;
}

int rs_create_and_bind_unix(int type, const char* path) {
    if (!path || path[0] != '/') {
        DlogFunc(DLOG_ERROR, "We use an abstarct namespace, this is supported only in Linux");
        errno = EINVAL;
        return -1;
    }
    sockaddr_un address{};
    size_t length = strlen(path);
    // The >= keeps a byte for the terminator, which the memcpy below copies as well: where
    // sun_path has 108 bytes, 107 characters are the longest path accepted.
    if (length >= sizeof address.sun_path) {
        DlogFunc(DLOG_ERROR, "rs_create_and_bind_unix: socket path of %zu bytes is too long: %s",
                 length, path);
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = rs_create(AF_UNIX, type, 0);
    if (fd < 0) return -1;
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path, length + 1);
    // The bind creates a file that closing the descriptor does not remove; it has to be unlinked
    // before the path can be bound again.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        closeKeepErrno(fd);
        return -1;
    }
    return fd;
}

int rs_create_and_connect(int type, int protocol, uint16_t port, sockaddr* address) {
    int fd = createForAddress(type, protocol, port, address);
    if (fd < 0) return -1;
    // Just -1 counts as failure. A connect still under way (-2) returns the descriptor too, so
    // with a non-blocking socket the caller must check for completion.
    if (rs_connect(fd, address) == -1) {
        closeKeepErrno(fd);
        return -1;
    }
    return fd;
}

int rs_resolve_name(const char* host, sockaddr_storage* addresses, int maximum) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Fixing the type and protocol yields one result per address instead of one for each socket
    // type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* results = nullptr;
    // A null host, no room and a failed lookup all answer 0, the same as a host without addresses.
    if (!host || maximum <= 0 || getaddrinfo(host, nullptr, &hints, &results) != 0) return 0;
    int count = 0;
    for (addrinfo* r = results; r && count < maximum; r = r->ai_next) {
        if (r->ai_family != AF_INET && r->ai_family != AF_INET6) continue;
        memset(&addresses[count], 0, sizeof addresses[count]);
        memcpy(&addresses[count], r->ai_addr, r->ai_addrlen);
        rs_set_port(0, reinterpret_cast<sockaddr*>(&addresses[count]));
        ++count;
    }
    freeaddrinfo(results);
    return count;
}

char* rs_get_machine_name(char* buffer, int size) {
    if (!buffer || size <= 0) return buffer;
    char host[256];
    if (gethostname(host, sizeof host) != 0) host[0] = '\0';
    // gethostname need not terminate a name it had to cut.
    host[sizeof host - 1] = '\0';
    // strcspn answers the full length when there is no dot, so the write then lands on the
    // terminator. "node1.lan" becomes "node1".
    host[strcspn(host, ".")] = '\0';
    snprintf(buffer, static_cast<size_t>(size), "%s", host);
    return buffer;
}

const char* rs_inet_ntoa(rs_in_addr address) {
    // Claims a slot: a failed exchange reloads index, so threads calling at once get different
    // buffers. The stored value stays within 0 to 4, and 4 is followed by 0.
    unsigned index = sNtoaNext.load();
    while (!sNtoaNext.compare_exchange_weak(index, (index + 1) % 5)) {
    }
    // Network order puts the first octet first in memory, so reading bytes needs no conversion on
    // any machine.
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&address);
    snprintf(sNtoaRing[index], sizeof sNtoaRing[index], "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    return sNtoaRing[index];
}

bool rs_is_valid_netmask(rs_in_addr mask) {
    uint32_t host = ntohl(mask);
    for (uint32_t m : kNetmasks)
        if (m == host) return true;
    return false;
}

rs_in_addr get_local_host_addr() {
    // getaddrinfo rather than gethostbyname: this may run on any thread.
    char host[256];
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* results = nullptr;
    rs_in_addr found = 0;
    if (gethostname(host, sizeof host) == 0) {
        host[sizeof host - 1] = '\0';
        if (getaddrinfo(host, nullptr, &hints, &results) == 0) {
            // Takes the first result, which can be a loopback address where the hosts file maps
            // the machine's own name to one.
            if (results && results->ai_family == AF_INET)
                found = reinterpret_cast<const sockaddr_in*>(results->ai_addr)->sin_addr.s_addr;
            freeaddrinfo(results);
        }
    }
    if (found == 0) DlogFunc(DLOG_ERROR, "Failed to find host IP");
    return found;
}
