/*
 * Checks that DNSObserver reads name servers from a resolver file, passes up to two of them to its
 * receiver and sets the interval to its next look. The constructor does the first read itself and
 * each IdleHandler call another, so the tests can change the file between calls. The interval is
 * 300 with a usable server, 10 with none and 1 when the file cannot be opened.
 */
#include "libagent/DNSObserver.h"

#include "tests/common/StderrCapture.h"
#include "tests/support/SourceTree.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {
class RecordingReceiver : public DNSObserver::Receiver {
public:
    void updateDnsStatus(const IPAddress& first, const IPAddress& second) override {
        calls.push_back({text(first), text(second)});
    }
    // An invalid address stands for an empty place and is written as "-", which the expected
    // values use too.
    static std::string text(const IPAddress& a) { return a.isValid() ? a.str() : "-"; }
    std::vector<std::pair<std::string, std::string>> calls;
};

std::string fixture(const char* name) {
    return sourcePath(std::string("tests/fixtures/resolv/") + name);
}
}  // namespace

TEST(DNSObserverTest, ResolverFileCases) {
    struct Case {
        const char* file;
        const char* first;
        const char* second;
        unsigned interval;
    };
    // three.conf shows that servers after the second are dropped. A file without usable servers is
    // still reported, as two empty places, so that the receiver learns there are none.
    const Case cases[] = {
        {"ipv4.conf", "10.0.0.1", "10.0.0.2", 300},
        // IPv6 servers count, so IPv6-only hosts keep name resolution.
        {"mixed.conf", "10.0.0.1", "2001:db8::53", 300},
        {"ipv6-only.conf", "2001:db8::1", "fe80::1", 300},
        {"comments-options.conf", "192.0.2.7", "-", 300},
        {"three.conf", "10.0.0.1", "10.0.0.2", 300},
        {"unusable.conf", "-", "-", 10},
        {"no-servers.conf", "-", "-", 10},
        {"empty.conf", "-", "-", 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        RecordingReceiver receiver;
        DNSObserver observer(&receiver, fixture(c.file));
        // The one call comes from the constructor, as no IdleHandler has run yet.
        ASSERT_EQ(1u, receiver.calls.size());
        EXPECT_EQ(c.first, receiver.calls[0].first);
        EXPECT_EQ(c.second, receiver.calls[0].second);
        EXPECT_EQ(c.interval, observer.getInterval());
    }
}

TEST(DNSObserverTest, UnreadableFileIsRetriedEverySecondWithoutTellingTheNameService) {
    TempDir dir;
    RecordingReceiver receiver;
    std::string path = dir / "resolv.conf";
    // Must be in place before the observer is made, because the constructor already logs the
    // failed open.
    StderrCapture capture;
    DNSObserver observer(&receiver, path);
    // A file that cannot be read says nothing about the servers, so the receiver hears nothing,
    // unlike with a readable file that lists none.
    EXPECT_TRUE(receiver.calls.empty());
    EXPECT_EQ(1u, observer.getInterval());
    EXPECT_NE(std::string::npos, capture.text().find("Failed opening " + path + " (No such file or directory)"));

    dir.writeFile("resolv.conf", "nameserver 192.0.2.1\n");
    // Calls the handler directly instead of waiting out the interval.
    observer.IdleHandler();
    ASSERT_EQ(1u, receiver.calls.size());
    EXPECT_EQ("192.0.2.1", receiver.calls[0].first);
    EXPECT_EQ(300u, observer.getInterval());

    // Servers gone: resolution off, checked again sooner.
    dir.writeFile("resolv.conf", "options ndots:1\n");
    observer.IdleHandler();
    ASSERT_EQ(2u, receiver.calls.size());
    EXPECT_EQ("-", receiver.calls[1].first);
    EXPECT_EQ(10u, observer.getInterval());
}

TEST(DNSObserverTest, OverlongLinesAreReadInPieces) {
    TempDir dir;
    // Makes the search line more than 1500 characters long. The server line after it must still be
    // recognised once the long one has been read in pieces.
    std::string junk(1500, 'x');
    dir.writeFile("resolv.conf", "search " + junk + "\nnameserver 192.0.2.9\n");
    RecordingReceiver receiver;
    DNSObserver observer(&receiver, dir / "resolv.conf");
    ASSERT_EQ(1u, receiver.calls.size());
    EXPECT_EQ("192.0.2.9", receiver.calls[0].first);
}
