/*
 * Runs the socket helpers against the real kernel: binding, connecting, options, address handling,
 * name lookup and sleeping through signals. Listener provides a loopback endpoint to the tests
 * that connect, and small readers ask the kernel for the state a helper should have left behind.
 * Failures are checked through return values, errno and the text StderrCapture collects. Where the
 * host lacks IPv6 loopback or a multicast route, the part that needs it is skipped.
 */
#include "common/SocketHelpers.h"

#include "common/IPAddress.h"
#include "tests/common/StderrCapture.h"
#include "tests/support/TempDir.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>

namespace {

sockaddr* sa(sockaddr_storage* s) { return reinterpret_cast<sockaddr*>(s); }

bool isCloseOnExec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
bool isNonBlocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

int intOption(int fd, int level, int name) {
    // A failed getsockopt gives -1 instead of an unset value.
    int value = -1;
    socklen_t length = sizeof value;
    getsockopt(fd, level, name, &value, &length);
    return value;
}

// A loopback TCP listener on a port the system picks.
struct Listener {
    Listener() {
        IPAddress loop("127.0.0.1", AF_INET);
        address = *loop.SockAddr();
        fd = rs_create_and_bind(SOCK_STREAM, 0, 0, sa(&address));
        // The bind asked for port 0, so the address is read back to learn the real port, which the
        // tests take from it.
        if (fd >= 0 && listen(fd, 4) == 0) getSockName(fd, &address);
    }
    ~Listener() {
        // A test may close the listener early and set fd to -1, which keeps this from closing the
        // number a second time.
        if (fd >= 0) close(fd);
    }
    int fd;
    sockaddr_storage address;
};

TEST(SocketHelpersTest, UnixSocketPaths) {
    TempDir dir;
    // On Linux sun_path has 108 bytes, which leaves 107 for the name. With a directory prefix of
    // 21 characters, 86 fill characters follow.
    const size_t room = sizeof(sockaddr_un::sun_path) - 1;  // with its terminator
    std::string fits = dir.path() + "/";
    fits += std::string(room - fits.size(), 'f');
    // One character longer than fits. Its last allowed character is L, not f, so the cut name
    // differs from the socket that already exists.
    std::string tooLong = fits.substr(0, fits.size() - 1) + "LL";
    ASSERT_EQ(room, fits.size());

    int fd = rs_create_and_bind_unix(SOCK_STREAM, fits.c_str());
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_TRUE(isCloseOnExec(fd));
    struct stat st;
    EXPECT_EQ(0, stat(fits.c_str(), &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // An existing file makes the bind fail; it is not removed.
    errno = 0;
    EXPECT_EQ(-1, rs_create_and_bind_unix(SOCK_STREAM, fits.c_str()));
    EXPECT_EQ(EADDRINUSE, errno);
    close(fd);

    // One byte more would be cut to another name: refused instead.
    StderrCapture capture;
    // dup returns the lowest free number. Getting the same number again at the end shows that the
    // refused calls left nothing open. The capture comes first because descriptors it holds could
    // shift the number.
    int probe = dup(0);
    close(probe);
    errno = 0;
    EXPECT_EQ(-1, rs_create_and_bind_unix(SOCK_STREAM, tooLong.c_str()));
    EXPECT_EQ(ENAMETOOLONG, errno);
    std::string cut = tooLong.substr(0, room);
    EXPECT_NE(0, stat(cut.c_str(), &st));
    EXPECT_NE(0, stat(tooLong.c_str(), &st));

    errno = 0;
    EXPECT_EQ(-1, rs_create_and_bind_unix(SOCK_DGRAM, "relative/sock"));
    EXPECT_EQ(EINVAL, errno);
    int next = dup(0);
    EXPECT_EQ(probe, next);  // no descriptor was left open
    close(next);
    // The message is compared letter for letter, so a change to its spelling breaks this check.
    std::string trace = capture.text();
    EXPECT_NE(std::string::npos,
              trace.find("Error: We use an abstarct namespace, this is supported only in Linux"));
}

TEST(SocketHelpersTest, ConnectAcceptAndLocalAddress) {
    Listener listener;
    ASSERT_GE(listener.fd, 0);
    EXPECT_TRUE(isCloseOnExec(listener.fd));
    EXPECT_EQ(1, intOption(listener.fd, SOL_SOCKET, SO_REUSEADDR));
    uint16_t port = rs_get_port(sa(&listener.address));
    ASSERT_NE(0, port);

    IPAddress target("127.0.0.1", AF_INET);
    int client = rs_create_and_connect(SOCK_STREAM, 0, port, sa(target.SockAddr()));
    ASSERT_GE(client, 0);
    // The helper writes the port into the caller's address, which was built without one. Ports
    // stay in network byte order throughout, so nothing is swapped here.
    EXPECT_EQ(port, rs_get_port(sa(target.SockAddr())));

    // The connection is already waiting, so accept succeeds without blocking. The accepted socket
    // must be a blocking one even though the listener is not.
    ASSERT_EQ(0, SetSocketBlockingMode(listener.fd, false));
    sockaddr_storage peer;
    int accepted = rs_accept(listener.fd, &peer);
    ASSERT_GE(accepted, 0);
    EXPECT_FALSE(isNonBlocking(accepted));
    EXPECT_EQ("127.0.0.1", IPAddress(peer).str());

    char text[INET6_ADDRSTRLEN];
    ASSERT_EQ(0, getLocalAddress(accepted, text, sizeof text));
    EXPECT_STREQ("127.0.0.1", text);
    EXPECT_EQ(-1, getLocalAddress(accepted, text, 4));

    // Shutting the sending side down gives the peer an end of stream.
    EXPECT_EQ(5, rs_send(client, "hello", 5, 0));
    EXPECT_EQ(0, rs_shutdown(client));
    char buffer[16];
    EXPECT_EQ(5, recv(accepted, buffer, sizeof buffer, 0));
    EXPECT_EQ(0, recv(accepted, buffer, sizeof buffer, 0));
    close(accepted);
    close(client);
}

TEST(SocketHelpersTest, ConnectResults) {
    Listener listener;
    ASSERT_GE(listener.fd, 0);
    int fd = rs_create(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, SetSocketBlockingMode(fd, false));
    int rc = rs_connect(fd, sa(&listener.address));
    // 0 means connected at once, -2 that the connect is still in progress.
    EXPECT_TRUE(rc == 0 || rc == -2) << rc;
    pollfd p{fd, POLLOUT, 0};
    // POLLOUT is raised when the attempt ends, whether it worked or not; SO_ERROR then tells
    // which.
    ASSERT_EQ(1, poll(&p, 1, 5000));
    EXPECT_EQ(0, intOption(fd, SOL_SOCKET, SO_ERROR));
    close(fd);

    // A port nobody listens on: refused at once on loopback.
    sockaddr_storage closed = listener.address;
    close(listener.fd);
    // The next socket may get the same number, so the destructor must not close it again.
    listener.fd = -1;
    fd = rs_create(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(-1, rs_connect(fd, sa(&closed)));
    EXPECT_EQ(ECONNREFUSED, errno);
    close(fd);
    IPAddress again("127.0.0.1", AF_INET);
    EXPECT_EQ(-1, rs_create_and_connect(SOCK_STREAM, 0, rs_get_port(sa(&closed)),
                                        sa(again.SockAddr())));

    sockaddr_storage unixAddress{};
    unixAddress.ss_family = AF_UNIX;
    errno = 0;
    // The address family is refused before the kernel sees the call: a descriptor that is no
    // socket would give ENOTSOCK.
    EXPECT_EQ(-1, rs_connect(0, sa(&unixAddress)));
    EXPECT_EQ(EAFNOSUPPORT, errno);
    EXPECT_EQ(-1, rs_create_and_bind(SOCK_STREAM, 0, 0, sa(&unixAddress)));
}

TEST(SocketHelpersTest, DatagramsAndIPv6) {
    IPAddress loop("127.0.0.1", AF_INET);
    int receiver = rs_create_and_bind(SOCK_DGRAM, 0, 0, sa(loop.SockAddr()));
    ASSERT_GE(receiver, 0);
    sockaddr_storage bound;
    // Bound to port 0, so the sender needs the port the system picked.
    ASSERT_EQ(0, getSockName(receiver, &bound));
    int sender = rs_create(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(sender, 0);
    EXPECT_EQ(3, rs_sendto(sender, "abc", 3, 0, sa(&bound)));
    char buffer[8];
    EXPECT_EQ(3, recv(receiver, buffer, sizeof buffer, 0));
    close(sender);
    close(receiver);

    IPAddress loop6("::1", AF_INET6);
    int fd6 = rs_create_and_bind(SOCK_STREAM, 0, 0, sa(loop6.SockAddr()));
    // The IPv4 half has already been checked when this skips.
    if (fd6 < 0) GTEST_SKIP() << "no IPv6 loopback: " << strerror(errno);
    char text[INET6_ADDRSTRLEN];
    EXPECT_EQ(0, getLocalAddress(fd6, text, sizeof text));
    EXPECT_STREQ("::1", text);
    close(fd6);
}

TEST(SocketHelpersTest, AddressHelpers) {
    sockaddr_storage s;
    // Junk in the whole structure, so that the family checked below can only come from zero_addr.
    memset(&s, 0xAB, sizeof s);
    zero_addr(&s);
    EXPECT_EQ(AF_INET, s.ss_family);
    EXPECT_EQ(16, sizeOfAddr(sa(&s)));
    rs_set_port(htons(53), sa(&s));
    EXPECT_EQ(htons(53), rs_get_port(sa(&s)));
    // Port 53 is 0x0035 and lies after the two family bytes, so in network order bytes 2 and 3 are
    // 00 and 35 on any host.
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&s);
    EXPECT_EQ(0x00, bytes[2]);
    EXPECT_EQ(0x35, bytes[3]);
    s.ss_family = AF_INET6;
    EXPECT_EQ(28, sizeOfAddr(sa(&s)));
    rs_set_port(htons(443), sa(&s));
    EXPECT_EQ(htons(443), rs_get_port(sa(&s)));
    // This family has no port: the size is -1, and reading the port gives 0 although 443 was
    // stored in the same structure before.
    s.ss_family = AF_UNIX;
    EXPECT_EQ(-1, sizeOfAddr(sa(&s)));
    rs_set_port(htons(1), sa(&s));
    EXPECT_EQ(0, rs_get_port(sa(&s)));
}

TEST(SocketHelpersTest, NetmasksAndDottedText) {
    struct Case {
        const char* mask;
        bool valid;
    } cases[] = {
        {"255.255.255.0", true}, {"255.255.255.255", true}, {"128.0.0.0", true},
        {"255.255.254.0", true}, {"255.0.255.0", false},    {"0.0.0.0", false},
        {"0.255.255.255", false}, {"255.255.255.254", true},
    };
    for (const Case& c : cases) {
        in_addr a;
        ASSERT_EQ(1, inet_pton(AF_INET, c.mask, &a));
        EXPECT_EQ(c.valid, rs_is_valid_netmask(a.s_addr)) << c.mask;
    }

    const char* texts[6];
    // The results point into shared buffers, so each text is compared right after its call. The
    // sixth call writes over the first, while the second is still intact.
    for (int i = 0; i < 6; ++i) {
        in_addr a;
        std::string dotted = "10.0.0." + std::to_string(i + 1);
        inet_pton(AF_INET, dotted.c_str(), &a);
        texts[i] = rs_inet_ntoa(a.s_addr);
        EXPECT_EQ(dotted, texts[i]);
    }
    EXPECT_EQ(texts[0], texts[5]);  // the ring has five buffers
    EXPECT_STREQ("10.0.0.6", texts[0]);
    EXPECT_STREQ("10.0.0.2", texts[1]);
    in_addr wide;
    inet_pton(AF_INET, "255.255.255.255", &wide);
    EXPECT_STREQ("255.255.255.255", rs_inet_ntoa(wide.s_addr));
}

TEST(SocketHelpersTest, NamesOfThisHost) {
    char host[256];
    ASSERT_EQ(0, gethostname(host, sizeof host));
    // Stops at the first dot, or takes the whole name if there is none.
    std::string firstLabel(host, strcspn(host, "."));
    char buffer[4];
    EXPECT_EQ(buffer, rs_get_machine_name(buffer, sizeof buffer));
    // Three characters and the terminator fit: a host called builder would give bui.
    EXPECT_EQ(firstLabel.substr(0, 3), buffer);
    char whole[256];
    EXPECT_EQ(firstLabel, rs_get_machine_name(whole, sizeof whole));

    sockaddr_storage found[4];
    ASSERT_EQ(1, rs_resolve_name("127.0.0.1", found, 4));
    EXPECT_EQ("127.0.0.1", IPAddress(found[0]).str());
    EXPECT_EQ(0, rs_get_port(sa(&found[0])));
    EXPECT_EQ(0, rs_resolve_name("::1", found, 4));  // IPv4 only
    EXPECT_EQ(0, rs_resolve_name("127.0.0.1", found, 0));
    EXPECT_EQ(0, rs_resolve_name("no-such-host.invalid", found, 4));
    // This host's name may not resolve at all, so only the limit of one result is checked.
    int n = rs_resolve_name(host, found, 1);
    EXPECT_LE(n, 1);

    StderrCapture capture;
    rs_in_addr own = get_local_host_addr();
    std::string trace = capture.text();
    // A host without a usable address passes as long as the failure is reported.
    EXPECT_TRUE(own != 0 || trace.find("Error: Failed to find host IP") != std::string::npos);
}

TEST(SocketHelpersTest, OptionsReadBack) {
    int fd = rs_create(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(0, SetSocketReadTimeout(fd, 7));
    EXPECT_EQ(0, SetSocketWriteTimeout(fd, 9));
    timeval tv{};
    socklen_t length = sizeof tv;
    ASSERT_EQ(0, getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &length));
    EXPECT_EQ(7, tv.tv_sec);
    ASSERT_EQ(0, getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &length));
    EXPECT_EQ(9, tv.tv_sec);
    SetSocketKeepAlive(fd, 60, 10, 3);
    EXPECT_EQ(1, intOption(fd, SOL_SOCKET, SO_KEEPALIVE));
    EXPECT_EQ(60, intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE));
    EXPECT_EQ(10, intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL));
    EXPECT_EQ(3, intOption(fd, IPPROTO_TCP, TCP_KEEPCNT));
    SetSocketNoDelayMode(fd, 1);
    EXPECT_NE(0, intOption(fd, IPPROTO_TCP, TCP_NODELAY));
    SetSocketNoDelayMode(fd, 0);
    EXPECT_EQ(0, intOption(fd, IPPROTO_TCP, TCP_NODELAY));
    SetSocketDSCP(fd, 0xB8);
    // The value is the whole TOS byte, not shifted: 0xB8 carries DSCP 46 in its upper six bits.
    EXPECT_EQ(0xB8, intOption(fd, IPPROTO_IP, IP_TOS));
    SetTCPBufferSize(fd, 1 << 20);
    // The result is 0 on this idle socket although 1048576 was just set, so it is not the
    // configured size.
    EXPECT_EQ(0, GetTCPBufferSize(fd));
    close(fd);

    StderrCapture capture;
    // The results of these calls are not looked at; the stderr text is what shows the failure.
    SetSocketKeepAlive(-1, 0, 0, 0);
    SetSocketDSCP(-1, 4);
    std::string trace = capture.text();
    EXPECT_NE(std::string::npos, trace.find("Error: Failed to set SO_KEEPALIVE on -1"));
    EXPECT_NE(std::string::npos, trace.find("Error: Failed to set DSCP to 4 on socket -1"));
}

TEST(SocketHelpersTest, ErrorClassesAndFailedCreate) {
    struct Case {
        int err;
        int expected;
    } cases[] = {{EAGAIN, -2}, {EWOULDBLOCK, -2}, {EINPROGRESS, -2}, {ECONNRESET, -1}, {0, -1}};
    // Errors that mean "try again later" give -2; the rest, including an errno of 0, give -1.
    for (const Case& c : cases) {
        errno = c.err;
        EXPECT_EQ(c.expected, GetSockIOError()) << c.err;
    }
    StderrCapture capture;
    errno = 0;
    EXPECT_EQ(-1, rs_create(-5, SOCK_STREAM, 0));
    // errno must still hold the cause after the helper has written its message.
    EXPECT_EQ(EAFNOSUPPORT, errno);
    EXPECT_NE(std::string::npos, capture.text().find("Error: Failed to create socket"));
}

TEST(SocketHelpersTest, MulticastJoin) {
    sockaddr_storage group{};
    auto* in = reinterpret_cast<sockaddr_in*>(&group);
    in->sin_family = AF_INET;
    inet_pton(AF_INET, "239.255.42.99", &in->sin_addr);
    StderrCapture capture;
    int fd = rs_create_and_bind_multicast(SOCK_DGRAM, 0, 0, sa(&group));
    std::string trace = capture.text();
    // Only a failed join counts as a missing route; other failures go on to the ASSERT.
    if (fd < 0 && trace.find("ip_add_membership failed") != std::string::npos)
        GTEST_SKIP() << "no multicast route here: " << trace;
    ASSERT_GE(fd, 0) << trace;
    EXPECT_TRUE(isCloseOnExec(fd));
    close(fd);
    group.ss_family = AF_INET6;
    EXPECT_EQ(-1, rs_create_and_bind_multicast(SOCK_DGRAM, 0, 0, sa(&group)));
}

// An empty handler is needed: the default action of SIGUSR1 ends the process, and an ignored
// signal would not interrupt the sleep.
void wakeOnly(int) {}

TEST(SocketHelpersTest, SleepOutlastsSignals) {
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = wakeOnly;  // no SA_RESTART: nanosleep returns EINTR
    ASSERT_EQ(0, sigaction(SIGUSR1, &action, &previous));
    pthread_t sleeper = pthread_self();
    // Signals come about 20, 40 and 60 ms into a sleep of 150 ms. A helper that did not resume
    // with the time left would return after the first.
    std::thread poker([sleeper] {
        for (int i = 0; i < 3; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            pthread_kill(sleeper, SIGUSR1);
        }
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, ZVSleep(150));
    auto slept = std::chrono::steady_clock::now() - start;
    // The old action comes back only after the last signal has been sent; a later one could end
    // the process.
    poker.join();
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_GE(slept, std::chrono::milliseconds(150));
    EXPECT_EQ(0, ZVSleep(-5));
}

}  // namespace
