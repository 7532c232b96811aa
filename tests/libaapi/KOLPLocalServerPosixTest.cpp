/*
 * Checks the life of the local server's listening socket: how it is bound and given its mode and
 * group, how failed binds are retried, how many connections are taken and what is notified when
 * they end. The server is driven by the dispatcher loop, so the tests pump that loop and watch
 * getNumHandlers. Binding happens inside the constructor, which pauses between attempts; the retry
 * tests therefore build the server on a second thread and move a fake clock from the first.
 * Clients connect through the kernel's backlog, so a successful connect doesn't yet mean that the
 * server accepted.
 */
#include "libaapi/KOLPLocalServerPosix.h"
#include "common/UptimeWait.h"
#include "libagent/NotificationClientModeInterface.h"
#include "tests/libaapi/LocalApiTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/FakeClock.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <future>

using namespace aapitest;
using namespace localapitest;

namespace {

struct CountingNotifier : NotificationClientModeInterface {
    void notificationOfClientLoginEvent() override { ++logins; }
    void notificationOfClientLogoutEvent() override { ++logouts; }
    void notificationOfServerLoginEvent() override {}
    void notificationOfServerLogoutEvent() override {}
    void notificationOfServerNetworkLostEvent() override {}
    void notificationOfServerNetworkOkEvent() override {}
    std::atomic<int> logins{0};
    std::atomic<int> logouts{0};
};

// Restores the default group name after a test changed it.
struct GroupScope {
    // The name is static, so it must be set before the server is made and put back afterwards, or
    // it would carry over into later tests.
    explicit GroupScope(const std::string& name) { KOLPLocalServerPosix::setSocketGroup(name); }
    ~GroupScope() { KOLPLocalServerPosix::setSocketGroup("zovra"); }
};

class KOLPLocalServerPosixTest : public LocalApiFixture {
protected:
    KOLPLocalServerPosix* make(int maxConnections, NotificationClientModeInterface* notifier = nullptr) {
        // The new server is constructed before reset deletes an old one, so a second call in one
        // test would find the path still in use.
        server.reset(new KOLPLocalServerPosix(db, ServiceDispatcher::instance(), nullptr, nullptr, maxConnections,
                                              notifier));
        return server.get();
    }
    void TearDown() override {
        // The server goes before the base fixture takes down what it was built on.
        server.reset();
        LocalApiFixture::TearDown();
    }

    struct stat statSocket() {
        struct stat st {};
        // Unlike stat, lstat doesn't follow a link, so what is examined is the entry at the path
        // itself. On failure the struct stays zeroed.
        EXPECT_EQ(0, ::lstat(socketPath().c_str(), &st));
        return st;
    }

    std::unique_ptr<KOLPLocalServerPosix> server;
};

// An existing group of the system other than root's own.
gid_t someGroup(std::string& name) {
    // The first name that exists on this machine wins. If none does, the result is -1 and name is
    // left as it was.
    for (const char* candidate : {"daemon", "users", "nogroup", "bin"}) {
        if (group* g = getgrnam(candidate)) {
            name = candidate;
            return g->gr_gid;
        }
    }
    return static_cast<gid_t>(-1);
}

TEST_F(KOLPLocalServerPosixTest, SocketHasMode0770AndTheGroupBeforeAnyAccept) {
    std::string name;
    gid_t gid = someGroup(name);
    ASSERT_NE(static_cast<gid_t>(-1), gid);
    GroupScope group(name);
    make(20);
    ASSERT_TRUE(server->isListening());
    struct stat st = statSocket();
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask keeps the permission bits together with set-user-id, set-group-id and sticky, so
    // none of those may be set either.
    EXPECT_EQ(0770u, st.st_mode & 07777);
    EXPECT_EQ(gid, st.st_gid);
}

TEST_F(KOLPLocalServerPosixTest, MissingGroupLeavesTheSocketToRootWithAWarning) {
    GroupScope group("zovra-no-such-group");
    // Must be alive before the server is made, because the warning is traced during construction.
    TraceCapture trace;
    make(20);
    ASSERT_TRUE(server->isListening());
    EXPECT_EQ(0700u, statSocket().st_mode & 07777);
    EXPECT_NE(std::string::npos, trace.captured().find("zovra-no-such-group does not exist"));
}

// The pause after a failed attempt in progress, once the clock's last move
// has been seen by it, or the server's construction is over.
bool nextPauseOrDone(std::future<void>& made) {
    return agenttest::eventually([&] {
        // A wait of zero seconds only polls. True can mean either outcome, so callers that care
        // ask the future again.
        return made.wait_for(std::chrono::seconds(0)) == std::future_status::ready ||
               rs_uptime_waiters_settled(1);
    });
}

TEST_F(KOLPLocalServerPosixTest, OccupiedPathGivesThreeAttemptsASecondApartOnTheClockThenTheError) {
    mTemp.writeFile("api", "occupied");
    FakeClock clock;
    TraceCapture trace;
    // The constructor blocks in its pauses, and only this thread moves the clock, so it has to run
    // on another one.
    std::future<void> made = std::async(std::launch::async, [&] { make(20); });
    ASSERT_TRUE(nextPauseOrDone(made));
    // Stops one millisecond short of the second and checks that the pause is still waiting. The
    // next millisecond completes it, which pins the length of the pause from both sides.
    clock.advanceMs(999);
    ASSERT_TRUE(FakeClock::seenByPauses(1)) << "the second attempt came before a second had passed";
    clock.advanceMs(1);
    // The pause ended by the 999 and 1 milliseconds above is the first. The loop adds one for each
    // further second it has to grant, here two, and ends when the constructor returns.
    int pauses = 1;
    for (;;) {
        ASSERT_TRUE(nextPauseOrDone(made));
        if (made.wait_for(std::chrono::seconds(0)) == std::future_status::ready) break;
        clock.advance(1);
        ++pauses;
    }
    // Waits for the other thread and rethrows what it threw. Only after this may the server be
    // used here.
    made.get();
    EXPECT_EQ(3, pauses) << "a second after each of the three attempts";
    EXPECT_FALSE(server->isListening());
    EXPECT_NE(std::string::npos,
              trace.captured().find("KOLP Local Listener: Can't bind socket: errno " + std::to_string(EADDRINUSE)));
    EXPECT_EQ("occupied", mTemp.readFile("api")) << "the server never removes the file";
    EXPECT_EQ(0, server->getNumHandlers());
}

TEST_F(KOLPLocalServerPosixTest, APathFreedDuringThePauseIsBoundByTheNextAttempt) {
    mTemp.writeFile("api", "occupied");
    FakeClock clock;
    std::future<void> made = std::async(std::launch::async, [&] { make(20); });
    ASSERT_TRUE(nextPauseOrDone(made));
    // Done while the constructor is known to be pausing, so the first attempt has failed and the
    // second hasn't started.
    ASSERT_EQ(0, ::unlink(socketPath().c_str()));
    clock.advance(1);
    // The clock moved by one second only. Had the second attempt failed too, the constructor would
    // still be pausing, so being finished shows that this attempt was the one that bound.
    ASSERT_EQ(std::future_status::ready, made.wait_for(std::chrono::minutes(2)));
    made.get();
    EXPECT_TRUE(server->isListening());
    EXPECT_TRUE(S_ISSOCK(statSocket().st_mode));
}

TEST_F(KOLPLocalServerPosixTest, TwentyFirstClientWaitsUntilOneCloses) {
    make(20);
    // A unix connect waits while the backlog is full, so connect beside the loop.
    std::vector<std::unique_ptr<AAPITestClient>> clients;
    std::atomic<int> connected{0};
    for (int i = 0; i < 21; ++i) clients.emplace_back(new AAPITestClient);
    ASSERT_TRUE(runBeside([&] {
        // The comparison adds 1 for each connect that returned 0, so connected counts successes
        // only.
        for (auto& c : clients) connected += c->connectTo(socketPath()) == 0;
    }));
    EXPECT_EQ(21, connected.load());
    ASSERT_TRUE(pumpUntil([&] { return server->getNumHandlers() == 20; }));
    // Gives the loop further turns in which it could wrongly accept the waiting connection before
    // the count is checked again.
    ASSERT_TRUE(runLoopPasses()) << "the twenty-first connection is already waiting";
    EXPECT_EQ(20, server->getNumHandlers());
    EXPECT_EQ(0, server->getSelectType()) << "not watched at the limit";

    std::atomic<int> lastStatus{0};
    // The request blocks until it is answered, and the answer needs the loop, which this thread
    // has to keep running.
    std::thread waiting([&] {
        AAPITestResponse r;
        if (clients[20]->request(0, "/config/label", "", r)) lastStatus = r.status;
    });
    ASSERT_TRUE(runLoopPasses());
    EXPECT_EQ(0, lastStatus.load()) << "answered while the limit was reached";
    EXPECT_EQ(20, server->getNumHandlers());
    // Frees one place: the count drops to 19, the waiting client is accepted and answered, and the
    // count is back at 20 below.
    clients[3]->disconnect();
    EXPECT_TRUE(pumpUntil([&] { return lastStatus.load() != 0; }));
    waiting.join();
    EXPECT_EQ(200, lastStatus.load());
    EXPECT_EQ(20, server->getNumHandlers());
}

TEST_F(KOLPLocalServerPosixTest, LogoutNotificationsFollowTheRemainingCount) {
    CountingNotifier notifier;
    make(20, &notifier);
    std::vector<std::unique_ptr<AAPITestClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.emplace_back(new AAPITestClient);
        ASSERT_EQ(0, clients.back()->connectTo(socketPath()));
    }
    ASSERT_TRUE(pumpUntil([&] { return server->getNumHandlers() == 3; }));
    EXPECT_EQ(3, notifier.logins.load());
    struct Step {
        int close;
        int remaining;
        // Closing the first of three leaves two and notifies nothing. A logout is notified when
        // one connection remains and again when none does, so the total goes 0, 1, 2.
        int logouts;
    } steps[] = {{0, 2, 0}, {1, 1, 1}, {2, 0, 2}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.close);
        clients[s.close]->disconnect();
        ASSERT_TRUE(pumpUntil([&] { return server->getNumHandlers() == s.remaining; }));
        // The count can drop before a notification arrives, so the loop runs on to let a late or
        // surplus one show up.
        ASSERT_TRUE(runLoopPasses());
        EXPECT_EQ(s.logouts, notifier.logouts.load());
    }
}

TEST_F(KOLPLocalServerPosixTest, HandlersListFollowsOpenConnections) {
    make(20);
    // Starts with three null entries to show that the call replaces the contents of the vector and
    // doesn't append to them.
    std::vector<AAPIConnHandler*> handlers(3, nullptr);
    server->getAAPIIPCHandlers(handlers);
    EXPECT_TRUE(handlers.empty());
    AAPITestClient a, b;
    ASSERT_EQ(0, a.connectTo(socketPath()));
    ASSERT_EQ(0, b.connectTo(socketPath()));
    ASSERT_TRUE(pumpUntil([&] { return server->getNumHandlers() == 2; }));
    server->getAAPIIPCHandlers(handlers);
    EXPECT_EQ(2u, handlers.size());
}

TEST_F(KOLPLocalServerPosixTest, MaximumZeroNeverAccepts) {
    make(0);
    ASSERT_TRUE(server->isListening());
    AAPITestClient a;
    // The kernel completes the connect from the backlog, so it succeeds although the server never
    // accepts.
    ASSERT_EQ(0, a.connectTo(socketPath()));
    ASSERT_TRUE(runLoopPasses()) << "the connection is already waiting";
    EXPECT_EQ(0, server->getNumHandlers());
}

TEST_F(KOLPLocalServerPosixTest, DestructorClosesOpenConnectionsWithoutLogout) {
    CountingNotifier notifier;
    make(20, &notifier);
    AAPITestClient a;
    ASSERT_EQ(0, a.connectTo(socketPath()));
    ASSERT_TRUE(pumpUntil([&] { return server->getNumHandlers() == 1; }));
    // Destroyed here and not in TearDown, so that the effects can be checked while the client and
    // the notifier still exist.
    server.reset();
    EXPECT_TRUE(a.waitClosed(5000));
    // A logout is notified when a client leaves, not when the server itself closes the connection.
    EXPECT_EQ(0, notifier.logouts.load());
    struct stat st {};
    EXPECT_EQ(0, ::lstat(socketPath().c_str(), &st)) << "the file stays";
}

}  // namespace
