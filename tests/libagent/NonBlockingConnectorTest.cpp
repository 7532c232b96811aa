/*
 * Checks the watcher that reports once when a pending TCP connect succeeds, fails or runs out of
 * time, and its variant that waits for incoming data. A test starts a connect on a loopback
 * socket, hands the descriptor and a recording notifier to the connector, and then runs the
 * dispatcher's loop until a report arrives. Timeouts are tested by moving a fake clock and running
 * the idle work directly. The connector does not close the descriptor in any outcome checked here,
 * so the fixture does.
 */
#include "libagent/NonBlockingConnector.h"

#include "common/Uptime.h"
#include "libagent/ServiceDispatcher.h"
#include "tests/support/FakeClock.h"
#include "tests/support/ServiceDispatcherTestUtil.h"
#include "tests/support/LoopbackPeers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

namespace {

using std::chrono::seconds;

// The starting values differ from the results the tests expect, so a field that notify did not set
// shows up.
struct Report {
    int count = 0;
    int fd = -1;
    int rc = 99;
    int verifyResult = 99;
    std::string message = "unset";
};

class RecordingNotifier : public NBConnectNotifier {
public:
    void notify(int fd, NBConnectRC rc, int verifyResult, std::string message) override {
        ++report.count;
        report.fd = fd;
        report.rc = rc;
        report.verifyResult = verifyResult;
        report.message = message;
    }
    Report report;
};

// A non-blocking socket with a connect to 127.0.0.1:port under way.
int startConnect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // A loopback connect may finish at once or remain pending; both are valid starts for the
    // connector.
    EXPECT_TRUE(rc == 0 || errno == EINPROGRESS);
    return fd;
}

// F_GETFD fails on a closed descriptor and changes nothing on an open one.
bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

class NonBlockingConnectorTest : public ::testing::Test {
protected:
    // Runs after a failed assertion too, so the socket is closed however the test ends.
    void TearDown() override {
        if (fd >= 0) close(fd);
    }
    RecordingNotifier notifier;
    int fd = -1;
};

TEST_F(NonBlockingConnectorTest, ListeningPeerReportsConnected) {
    SilentListener peer(false);
    fd = startConnect(peer.port());
    NonBlockingConnector::notifyOnConnect(fd, &notifier, 15);
    ASSERT_TRUE(runLoopUntil([&] { return notifier.report.count > 0; }, seconds(30)));
    EXPECT_EQ(fd, notifier.report.fd);
    EXPECT_EQ(NB_CONNECT_OK, notifier.report.rc);
    EXPECT_EQ(0, notifier.report.verifyResult);
    EXPECT_EQ("", notifier.report.message);
}

TEST_F(NonBlockingConnectorTest, RefusedConnectReportsFailureWithoutMessage) {
    RefusingPort refusing;
    fd = startConnect(refusing.port());
    NonBlockingConnector::notifyOnConnect(fd, &notifier, 15);
    ASSERT_TRUE(runLoopUntil([&] { return notifier.report.count > 0; }, seconds(30)));
    EXPECT_EQ(NB_CONNECT_FAILED, notifier.report.rc);
    EXPECT_EQ(0, notifier.report.verifyResult);
    EXPECT_EQ("", notifier.report.message);
    // A failed connect leaves the socket to its owner, who still has to close it.
    EXPECT_TRUE(isOpen(fd));
}

TEST_F(NonBlockingConnectorTest, SilentPeerTimesOutAfterFifteenSeconds) {
    // The fake clock is in place before the connector starts, so the limit is counted from its
    // time.
    FakeClock clock(1700000000);
    SilentListener peer(true);
    fd = startConnect(peer.port());
    NonBlockingConnector::notifyOnConnect(fd, &notifier, 15);
    ServiceDispatcher* dispatcher = ServiceDispatcher::instance();
    // At 14 of 15 seconds nothing may be reported; one more second reaches the limit exactly,
    // which already counts as a timeout.
    clock.advance(14);
    dispatcher->runIdles();
    EXPECT_EQ(0, notifier.report.count);
    clock.advance(1);
    dispatcher->runIdles();
    ASSERT_EQ(1, notifier.report.count);
    EXPECT_EQ(NB_CONNECT_TIMEOUT, notifier.report.rc);
    EXPECT_EQ(0, notifier.report.verifyResult);
    EXPECT_EQ("", notifier.report.message);
    EXPECT_TRUE(isOpen(fd));
}

TEST_F(NonBlockingConnectorTest, ReceiveWatchReportsOnceDataArrives) {
    // The fixture closes pair[0] through fd, while pair[1] is closed at the end of the test.
    // Keeping it open until then matters, because a hang-up could also wake the receive watch.
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    fd = pair[0];
    NonBlockingConnector::notifyOnReceive(fd, &notifier, 15);
    // The socket is writable from the start: a watch on that would report in the first pass.
    ASSERT_TRUE(runLoopPasses());
    EXPECT_EQ(0, notifier.report.count);
    ASSERT_EQ(1, write(pair[1], "x", 1));
    ASSERT_TRUE(runLoopUntil([&] { return notifier.report.count > 0; }, seconds(30)));
    EXPECT_EQ(NB_CONNECT_OK, notifier.report.rc);
    // The byte is still unread at this point, yet the connector must have reported just once.
    EXPECT_EQ(1, notifier.report.count);
    close(pair[1]);
}

TEST_F(NonBlockingConnectorTest, CancelledConnectorNeverReportsAndLeavesTheSocketOpen) {
    FakeClock clock(1700000000);
    SilentListener peer(false);
    fd = startConnect(peer.port());
    // Connected before the passes, so that a connector left on the loop would report in the first.
    pollfd writable{fd, POLLOUT, 0};
    // A socket becomes writable when its connect ends. The long limit only bounds a failing run.
    ASSERT_EQ(1, poll(&writable, 1, 120000));
    void* handle = NonBlockingConnector::notifyOnConnect(fd, &notifier, 15);
    NonBlockingConnector::cancelNotify(handle);
    // Cancelling a null handle must be harmless, so callers need not check whether a connector was
    // started.
    NonBlockingConnector::cancelNotify(nullptr);
    ASSERT_TRUE(runLoopPasses());
    // 30 seconds is beyond the limit of 15, so a connector still registered for idle work would
    // report a timeout here.
    clock.advance(30);
    ServiceDispatcher::instance()->runIdles();
    EXPECT_EQ(0, notifier.report.count);
    EXPECT_TRUE(isOpen(fd));
}

}  // namespace
