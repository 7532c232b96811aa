/*
 * Runs ConnectionSocketHandlers on the real service dispatcher loop, with pipes and a socket pair
 * as connections, and counts the callbacks. select() chooses which side is watched, and the loop
 * is then run either for some passes, to show that nothing comes, or until an event arrives.
 */
#include "libagent/ConnectionSocketHandlers.h"

#include "libagent/ServiceDispatcher.h"
#include "tests/support/ServiceDispatcherTestUtil.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>

using namespace std::chrono_literals;

namespace {
ServiceDispatcher* sd() { return ServiceDispatcher::instance(); }

// Data written to fds[1] is read from fds[0]. With a socket pair each end also works both ways,
// which the shared-descriptor test needs.
struct DescriptorPair {
    explicit DescriptorPair(bool socket) {
        EXPECT_EQ(0, socket ? socketpair(AF_UNIX, SOCK_STREAM, 0, fds) : pipe(fds));
    }
    ~DescriptorPair() {
        close(fds[0]);
        close(fds[1]);
    }
    void makeReadable() { EXPECT_EQ(1, write(fds[1], "x", 1)); }
    void drain() {
        char c;
        EXPECT_EQ(1, read(fds[0], &c, 1));
    }
    int fds[2] = {-1, -1};
};
}  // namespace

TEST(ConnectionSocketHandlersTest, EachSideRunsForItsOwnInterestOnly) {
    DescriptorPair in(false), out(false);
    int events = 0;
    ConnectionSocketHandlers handlers(sd(), in.fds[0], out.fds[1], "test", [&] { ++events; });
    // The empty output pipe is writable, but the write side is not selected.
    handlers.select(1, 0);
    ASSERT_TRUE(runLoopPasses());
    EXPECT_EQ(0, events);
    in.makeReadable();
    EXPECT_TRUE(runLoopUntil([&] { return events > 0; }, 10s));
    // Takes the byte back out, so that events counted after the next select can come only from the
    // write side.
    in.drain();
    handlers.select(0, 2);
    // The callback reads nothing, so the loop may have called it more than once already; only the
    // growth from here counts.
    const int before = events;
    EXPECT_TRUE(runLoopUntil([&] { return events > before; }, 10s));
}

TEST(ConnectionSocketHandlersTest, OneDescriptorForBothSidesJoinsTheInterests) {
    DescriptorPair connection(true);
    int events = 0;
    // One end serves as both input and output, so the loop has a single descriptor to watch for
    // two interests.
    ConnectionSocketHandlers handlers(sd(), connection.fds[0], connection.fds[0], "test", [&] { ++events; });
    handlers.select(1, 0);
    ASSERT_TRUE(runLoopPasses());
    EXPECT_EQ(0, events) << "nothing to read yet, though writable";
    // Selecting the write side alone must watch the shared descriptor for writing.
    handlers.select(0, 2);
    EXPECT_TRUE(runLoopUntil([&] { return events > 0; }, 10s));
}

TEST(ConnectionSocketHandlersTest, DestroyedHandlersAreOffTheLoop) {
    DescriptorPair in(false), out(false);
    int events = 0;
    testing::internal::CaptureStderr();
    {
        // The handlers die at the end of this block with both sides selected, while the
        // descriptors stay open and can still become ready.
        ConnectionSocketHandlers handlers(sd(), in.fds[0], out.fds[1], "test", [&] { ++events; });
        handlers.select(1, 2);
    }
    in.makeReadable();
    ASSERT_TRUE(runLoopPasses());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(0, events);
    // A dispatcher that still held the dead handlers might report it only on stderr, so the log is
    // searched as well.
    EXPECT_EQ(std::string::npos, log.find("Assertion")) << log;
}
