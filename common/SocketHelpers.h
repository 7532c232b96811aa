#pragma once
// Plain functions over socket descriptors and socket addresses: creating,
// binding, connecting, accepting, options, name resolution and text forms,
// plus the millisecond sleep. Ports inside socket addresses are in network
// byte order everywhere. Results: the descriptor or 0 for success, -1 with
// errno on failure unless a function says otherwise. Any thread may call
// them; only rs_inet_ntoa shares state (see there).
#include "common/SocketOptions.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>

// An IPv4 address in network byte order.
typedef uint32_t rs_in_addr;

// Sleeps the whole time even when signals interrupt it; answers 0.
int ZVSleep(int milliseconds);
// The last socket call's errno: -2 would block or in progress, else -1.
int GetSockIOError();
void SetTCPBufferSize(int fd, int size);
int GetTCPBufferSize(int fd);
int SetSocketReadTimeout(int fd, int seconds);
int SetSocketWriteTimeout(int fd, int seconds);
// Turns SO_KEEPALIVE on: the first probe after idleSeconds of silence, then
// every probeInterval seconds, probeCount unanswered probes end the link.
void SetSocketKeepAlive(int fd, int idleSeconds, int probeInterval, int probeCount);
void SetSocketNoDelayMode(int fd, int on);
void SetSocketDSCP(int fd, int value);
int rs_shutdown(int fd);

// Numeric text of the socket's local address into buffer.
int getLocalAddress(int fd, char* buffer, int size);
int getSockName(int fd, sockaddr_storage* address);
// All zero, family AF_INET.
void zero_addr(sockaddr_storage* address);
// 16 for AF_INET, 28 for AF_INET6, -1 for any other family.
int sizeOfAddr(const sockaddr* address);
void rs_set_port(uint16_t port, sockaddr* address);
uint16_t rs_get_port(const sockaddr* address);

int rs_bind(int fd, const sockaddr* address);
ssize_t rs_sendto(int fd, const void* buffer, size_t length, int flags, const sockaddr* address);
ssize_t rs_send(int fd, const void* buffer, size_t length, int flags);
// The new descriptor in blocking mode; address may be null.
int rs_accept(int fd, sockaddr_storage* address);
// A close-on-exec socket.
int rs_create(int family, int type, int protocol);
// 0 connected, -2 under way (non-blocking), -1 failed.
int rs_connect(int fd, const sockaddr* address);
// Sets the port into the address, then binds with SO_REUSEADDR.
int rs_create_and_bind(int type, int protocol, uint16_t port, sockaddr* address);
// Binds the wildcard address at port (host byte order) and joins the IPv4
// group; the failing call's negative result otherwise.
int rs_create_and_bind_multicast(int type, int protocol, uint16_t port, const sockaddr* group);
// A unix socket bound at an absolute path. A path that does not fit the
// socket address is refused with ENAMETOOLONG rather than cut, which would
// bind somewhere else. An existing file makes the bind fail.
int rs_create_and_bind_unix(int type, const char* path);
// The descriptor once connected or while connecting; -1 otherwise.
int rs_create_and_connect(int type, int protocol, uint16_t port, sockaddr* address);

// IPv4 addresses of the host (port 0), at most maximum; answers the count.
int rs_resolve_name(const char* host, sockaddr_storage* addresses, int maximum);
// The host name up to its first dot, cut to size - 1 characters.
char* rs_get_machine_name(char* buffer, int size);
// Dotted text in one of five rotating buffers: copy it before four more
// calls (from any thread) have been made.
const char* rs_inet_ntoa(rs_in_addr address);
// One of the 32 contiguous masks /1 to /32.
bool rs_is_valid_netmask(rs_in_addr mask);
// The first IPv4 address of the host's own name; 0 when there is none.
rs_in_addr get_local_host_addr();
