/*
 * Pins how an IPAddress is built from text, from a sockaddr pointer and from a sockaddr_storage,
 * and what its queries answer afterwards. Parsing yields a stored sockaddr_storage with port 0,
 * which SockAddr hands out for direct use by the socket helpers. Whatever is written there, a port
 * for instance, takes part in equality. An instance that could not be built stays usable, but
 * answers false, zeroes or a placeholder text.
 */
#include "common/IPAddress.h"

#include "common/SocketHelpers.h"
#include "tests/common/StderrCapture.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

TEST(IPAddressTest, TextForms) {
    // family is the filter handed to the constructor, where 0 accepts IPv4 and IPv6 alike;
    // storedFamily is what the parse must leave in ss_family. str is the canonical spelling, so
    // "0:0:0:0:0:0:0:1" has to come back as "::1".
    struct Case {
        const char* text;
        int family;
        bool valid;
        int storedFamily;
        const char* str;
        bool loopback;
        bool wildcard;
    } cases[] = {
        {"127.0.0.1", 0, true, AF_INET, "127.0.0.1", true, false},
        {"127.0.0.1", AF_INET, true, AF_INET, "127.0.0.1", true, false},
        {"::1", 0, true, AF_INET6, "::1", true, false},
        {"0:0:0:0:0:0:0:1", AF_INET6, true, AF_INET6, "::1", true, false},
        {"0.0.0.0", 0, true, AF_INET, "0.0.0.0", false, true},
        {"::", 0, true, AF_INET6, "::", false, true},
        {"127.0.0.2", 0, true, AF_INET, "127.0.0.2", false, false},
        {"192.168.1.10", 0, true, AF_INET, "192.168.1.10", false, false},
        {DUMMY_IP_FOR_PROXY_SETUP, 0, true, AF_INET, "0.0.0.1", false, false},
        {"2001:DB8:0:0:0:0:0:1", 0, true, AF_INET6, "2001:db8::1", false, false},
        {"::ffff:10.1.2.3", 0, true, AF_INET6, "::ffff:10.1.2.3", false, false},
        {"localhost", 0, false, 0, nullptr, false, false},
        {"", 0, false, 0, nullptr, false, false},
        {"1.2.3", 0, false, 0, nullptr, false, false},
        {"256.1.1.1", 0, false, 0, nullptr, false, false},
        {"01.2.3.4", 0, false, 0, nullptr, false, false},
        {" 1.2.3.4", 0, false, 0, nullptr, false, false},
        {"fe80::1%eth0", 0, false, 0, nullptr, false, false},
        {"1.2.3.4", AF_INET6, false, 0, nullptr, false, false},
        {"::1", AF_INET, false, 0, nullptr, false, false},
        {"1.2.3.4", AF_UNIX, false, 0, nullptr, false, false},
    };
    for (const Case& c : cases) {
        IPAddress ip(c.text, c.family);
        EXPECT_EQ(c.valid, ip.isValid()) << c.text;
        EXPECT_EQ(c.loopback, ip.isLoopBack()) << c.text;
        EXPECT_EQ(c.wildcard, ip.isWildCard()) << c.text;
        // Rows that must not parse carry a null str, which the checks below would hand to strlen.
        if (!c.valid) continue;
        EXPECT_EQ(c.storedFamily, ip.SockAddr()->ss_family) << c.text;
        EXPECT_EQ(0, rs_get_port(reinterpret_cast<sockaddr*>(ip.SockAddr()))) << c.text;
        EXPECT_EQ(c.str, ip.str()) << c.text;
        // No room for the terminator: refused, not cut.
        char small[INET6_ADDRSTRLEN];
        EXPECT_FALSE(ip.str(small, static_cast<int>(strlen(c.str)))) << c.text;
        // For "::1" strlen gives 3, so a size of 3 is refused above and 4 is just enough.
        EXPECT_TRUE(ip.str(small, static_cast<int>(strlen(c.str) + 1))) << c.text;
    }
}

TEST(IPAddressTest, EqualityCountsFamilyPortAndAddress) {
    IPAddress a("10.0.0.1", 0);
    EXPECT_TRUE(a == IPAddress("10.0.0.1", AF_INET));
    EXPECT_FALSE(a == IPAddress("10.0.0.2", 0));
    // The IPv4-mapped form names the same host, yet its family is AF_INET6, so the two differ.
    EXPECT_FALSE(a == IPAddress("::ffff:10.0.0.1", 0));
    IPAddress withPort = a;
    // withPort is a copy, so writing through its SockAddr leaves the first address at port 0.
    rs_set_port(htons(80), reinterpret_cast<sockaddr*>(withPort.SockAddr()));
    EXPECT_TRUE(withPort != a);
    EXPECT_FALSE(withPort.isLoopBack());
    EXPECT_FALSE(IPAddress() == IPAddress());  // invalid never equals

    // Re-parsing replaces the value, and a failure leaves it invalid.
    IPAddress reparsed("10.0.0.1", 0);
    EXPECT_TRUE(reparsed.IPfromStr("::1", AF_INET6));
    EXPECT_TRUE(reparsed.isLoopBack());
    // The text is the one that parsed a moment ago; the family filter alone makes it fail, and the
    // earlier value is not kept.
    EXPECT_FALSE(reparsed.IPfromStr("::1", AF_INET));
    EXPECT_FALSE(reparsed.isValid());
}

TEST(IPAddressTest, FromAConnectedSocket) {
    IPAddress loop("127.0.0.1", 0);
    // The parsed address has port 0, which makes the kernel pick a free port, so parallel runs do
    // not collide. getSockName then reads back the port that was chosen.
    int listener = rs_create_and_bind(SOCK_STREAM, 0, 0, reinterpret_cast<sockaddr*>(loop.SockAddr()));
    ASSERT_GE(listener, 0);
    ASSERT_EQ(0, listen(listener, 1));
    sockaddr_storage bound;
    ASSERT_EQ(0, getSockName(listener, &bound));
    IPAddress server(bound);
    ASSERT_TRUE(server.isValid());
    EXPECT_NE(0, rs_get_port(reinterpret_cast<sockaddr*>(&bound)));
    // A port makes it a different address, and not "the" loopback address.
    EXPECT_FALSE(server == loop);
    EXPECT_FALSE(server.isLoopBack());
    EXPECT_FALSE(server.isWildCard());
    EXPECT_EQ("127.0.0.1", server.str());

    // Both constructors must take over the port as well as the address, or this comparison would
    // fail.
    IPAddress fromSockaddr(reinterpret_cast<const sockaddr*>(&bound));
    EXPECT_TRUE(fromSockaddr == server);
    close(listener);
}

TEST(IPAddressTest, UnixAddressIsInvalidAndAllZero) {
    sockaddr_un unixAddress{};
    unixAddress.sun_family = AF_UNIX;
    strcpy(unixAddress.sun_path, "/tmp/x");
    IPAddress ip(reinterpret_cast<const sockaddr*>(&unixAddress));
    EXPECT_FALSE(ip.isValid());
    EXPECT_FALSE(ip.isLoopBack());
    // The capture has to exist before SockAddr and str are called on the invalid address, since
    // the messages checked below appear on stderr during those calls.
    StderrCapture capture;
    sockaddr_storage* stored = ip.SockAddr();
    sockaddr_storage zero{};
    EXPECT_EQ(0, memcmp(stored, &zero, sizeof zero));
    EXPECT_EQ("<N/A>", ip.str());
    std::string trace = capture.text();
    EXPECT_NE(std::string::npos, trace.find("Error: Assertion: \"mIsValid\" failed on ")) << trace;
    EXPECT_NE(std::string::npos, trace.find("Error: IPAddress::str failed\n")) << trace;

    sockaddr_storage storage{};
    storage.ss_family = AF_UNIX;
    EXPECT_FALSE(IPAddress(storage).isValid());
    // With the family set and the rest zero, the storage is a complete IPv6 address, "::".
    storage.ss_family = AF_INET6;
    EXPECT_TRUE(IPAddress(storage).isValid());
    EXPECT_TRUE(IPAddress(storage).isWildCard());
}

}  // namespace
