/*
 * Runs real children of a helper program under the process monitor and checks what their callbacks
 * receive. The fixture routes SIGCHLD to setPending and has the dispatcher call Poll, so a child's
 * end travels from the signal through Poll to terminated, which clears mRun and lets Run return. A
 * typical test starts its child first and then enters loop(), whose deadline keeps a lost
 * termination from hanging the run. Monitor and dispatcher are singletons shared by the tests, so
 * what a test registers must be withdrawn before it ends. The last test starts no child and looks
 * only at Command.
 */
#include "libagent/RSProcessMonitor.h"

#include "libagent/IdleServiceHandler.h"
#include "libagent/ProcessStart.h"
#include "libagent/ServiceDispatcher.h"
#include "tests/support/BlockedThread.h"
#include "tests/support/Eventually.h"
#include "tests/support/FakeClock.h"
#include "tests/support/SourceTree.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string gHelperPath = builtPath(ZOVRA_CHILD_HELPER);
// Points into gHelperPath, so that string must be defined first and never change; globals of one
// source file are initialised in the order they appear.
const char* const kHelper = gHelperPath.c_str();

// What second means depends on cause. With cause 0 it is the exit status and with -1 the signal
// number. With -2 the monitor stopped the child, -2 after StopProcess and -3 after the run
// timeout. With -3 the start failed, -7 for an unknown user and -6 for a dry run.
struct Ended {
    int cause;
    int second;
    bool operator==(const Ended& o) const { return cause == o.cause && second == o.second; }
};

// GoogleTest finds this operator through the argument's namespace, so it has to stay beside Ended;
// without it a failed comparison would print raw bytes.
std::ostream& operator<<(std::ostream& os, const Ended& e) {
    return os << "(" << e.cause << ", " << e.second << ")";
}

// Records everything in order and stops the loop at the termination.
struct Starter : RSProcessCallback {
    void terminated(RSProcess*, TerminationCause cause, int second) override {
        // The marker shares a list with the output lines, so a test can check their order, which
        // ended alone could not show.
        events.push_back("terminated");
        ended.push_back({cause, second});
        ServiceDispatcher::instance()->mRun = false;
    }
    bool processOutput(const void* data, int length) override {
        // Reads up to the first null byte instead of using length. That works only for
        // line-by-line output, where each line arrives with a closing null, so tests that redirect
        // output to a Starter also set mLineByLine.
        events.emplace_back(static_cast<const char*>(data));
        (void)length;
        return true;
    }
    std::vector<std::string> events;
    std::vector<Ended> ended;
};

// Ends a loop that would otherwise hang a broken test.
struct Deadline : IdleServiceHandler {
    explicit Deadline(unsigned seconds) { setInterval(seconds); }
    void IdleHandler() override {
        expired = true;
        ServiceDispatcher::instance()->mRun = false;
    }
    // Tells loop() why Run returned, since the deadline and a termination clear the same mRun.
    bool expired = false;
};

// Comparing whole lists catches a missing callback and a repeated one as well as wrong values.
std::vector<Ended> one(int cause, int second) { return {Ended{cause, second}}; }

// Global because a signal handler is a plain function and cannot reach the fixture.
RSProcessMonitor* gMonitor = nullptr;

// Runs in signal context, so it only leaves a note; reaping and callbacks wait for Poll on the
// thread that runs the loop.
void onChild(int) { gMonitor->setPending(); }

class RSProcessMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Must come before sigaction, or a signal arriving in between would go through a null
        // pointer.
        gMonitor = RSProcessMonitor::instance();
        // Zeroed, so sa_flags has no SA_RESTART and a SIGCHLD can make a blocking call fail with
        // EINTR; awaitEnd relies on retrying for that reason.
        struct sigaction act {};
        act.sa_handler = onChild;
        sigemptyset(&act.sa_mask);
        ASSERT_EQ(sigaction(SIGCHLD, &act, &mOldChld), 0);
        ServiceDispatcher::instance()->setAuxLoopFunction([] { gMonitor->Poll(); });
    }
    void TearDown() override {
        // The dispatcher and the signal disposition outlive the fixture, so both are put back;
        // otherwise later tests in this process would still poll the monitor.
        ServiceDispatcher::instance()->setAuxLoopFunction(nullptr);
        sigaction(SIGCHLD, &mOldChld, nullptr);
    }

    // Runs the main loop until a termination arrives or the limit passes.
    bool loop(unsigned limit = 20) {
        Deadline deadline(limit);
        ServiceDispatcher::instance()->registerIdleHandler(&deadline);
        // The previous loop ended by clearing this flag, so it has to be set again before each
        // Run.
        ServiceDispatcher::instance()->mRun = true;
        ServiceDispatcher::instance()->Run();
        // The deadline lives in this stack frame; leaving it registered would give the dispatcher
        // a dangling pointer.
        ServiceDispatcher::instance()->unregisterIdleHandler(&deadline);
        return !deadline.expired;
    }

    struct sigaction mOldChld {};
};

}  // namespace

TEST_F(RSProcessMonitorTest, ReportsHowAChildEnded) {
    Starter exits;
    // The null pointer closes the argument list and is not an argument itself. The helper gets
    // "exit" and "3" and ends with status 3, which arrives as (0, 3).
    RSProcessMonitor::Command command(kHelper, "exit", "3", static_cast<const char*>(nullptr));
    RSProcess* handle = nullptr;
    EXPECT_EQ(gMonitor->RunProcess(command, &exits, &handle), 0);
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(loop());
    EXPECT_EQ(exits.ended, one(0, 3));

    Starter killed;
    std::vector<std::string> args{"sleep"};
    gMonitor->RunProcess(kHelper, args, &killed, &handle, 0, nullptr, nullptr, false);
    // The child leads its own process group, so signalling that group would not hit the test
    // process.
    EXPECT_EQ(handle->GetPGID(), handle->GetPID());
    ASSERT_EQ(kill(handle->GetPID(), SIGKILL), 0);
    ASSERT_TRUE(loop());
    EXPECT_EQ(killed.ended, one(-1, 9));
}

TEST_F(RSProcessMonitorTest, ChildIgnoringStopIsKilledAfterTheStopTimeout) {
    TempDir dir;
    Starter starter;
    RSProcess* handle = nullptr;
    RSProcessMonitor::Command command(kHelper, "ignore-term", (dir / "ready").c_str(),
                                      static_cast<const char*>(nullptr));
    gMonitor->RunProcess(command, &starter, &handle);
    // A stop sent before the helper reports ready could end it at once, and the stop timeout would
    // never be exercised.
    ASSERT_TRUE(agenttest::eventually([&] { return access((dir / "ready").c_str(), F_OK) == 0; }));
    gMonitor->StopProcess(handle);
    // Taken after the stop request, so the measured span can fall slightly short of five seconds;
    // the check below asks for only four.
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(loop());
    EXPECT_EQ(starter.ended, one(-2, -2));
    // The kill waits for the default stopper's five seconds.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST_F(RSProcessMonitorTest, RunTimeoutStopsTheChild) {
    Starter starter;
    RSProcessMonitor::Command command(kHelper, "sleep", static_cast<const char*>(nullptr));
    // No call here stops the child, so this one-second limit has to end it, well inside loop()'s
    // 20-second deadline.
    command.mTimeout = 1;
    gMonitor->RunProcess(command, &starter, nullptr);
    ASSERT_TRUE(loop());
    EXPECT_EQ(starter.ended, one(-2, -3));
}

TEST_F(RSProcessMonitorTest, OutputLinesArriveBeforeTheTermination) {
    Starter starter;
    RSProcessMonitor::Command command(kHelper, "print", "one", "two", "three",
                                      static_cast<const char*>(nullptr));
    command.mRedirectOutput = true;
    command.mLineByLine = true;
    gMonitor->RunProcess(command, &starter, nullptr);
    ASSERT_TRUE(loop());
    // Output and the child's end reach the monitor by separate ways, the pipe and the signal, so
    // this order is not given. A termination delivered first would also stop the loop and leave
    // lines missing from the list.
    EXPECT_EQ(starter.events, (std::vector<std::string>{"one", "two", "three", "terminated"}));
    EXPECT_EQ(starter.ended, one(0, 0));
}

TEST_F(RSProcessMonitorTest, StartsThatFailAreReportedOnTheNextPass) {
    Starter unknownUser;
    RSProcessMonitor::Command command(kHelper, "exit", "0", static_cast<const char*>(nullptr));
    command.mUser = "zovra-no-such-user";
    RSProcess* handle = nullptr;
    gMonitor->RunProcess(command, &unknownUser, &handle);
    // The failure must not be called back from inside RunProcess, when the caller has not yet
    // received its handle.
    EXPECT_TRUE(unknownUser.ended.empty());
    // The caller gets a handle although no process exists; INT_MAX takes the place of a real pid.
    EXPECT_EQ(handle->GetPID(), INT_MAX);
    ASSERT_TRUE(loop());
    EXPECT_EQ(unknownUser.ended, one(-3, -7));

    Starter dryRun;
    RSSetExecDryRun(true);
    gMonitor->RunProcess(RSProcessMonitor::Command(kHelper, "exit", "0",
                                                   static_cast<const char*>(nullptr)),
                         &dryRun, nullptr);
    // The switch is global, so it is turned off at once. The dry run was settled when RunProcess
    // was called, so the later loop still reports -6.
    RSSetExecDryRun(false);
    ASSERT_TRUE(loop());
    EXPECT_EQ(dryRun.ended, one(-3, -6));
}

// The child exists but cannot become the program: it ends as a failed run
// with exit status 127, never as a success.
TEST_F(RSProcessMonitorTest, ProgramThatCannotBeExecutedEndsWithStatus127) {
    TempDir dir;
    dir.writeFile("not-executable", "#!/bin/sh\nexit 0\n");
    const std::string notExecutable = dir / "not-executable";
    // A missing path and an existing file must look the same to the caller.
    for (const std::string& program : {std::string("/nonexistent/zovra-program"), notExecutable}) {
        Starter starter;
        RSProcess* handle = nullptr;
        gMonitor->RunProcess(RSProcessMonitor::Command(program.c_str(), static_cast<const char*>(nullptr)), &starter,
                             &handle);
        ASSERT_NE(handle, nullptr);
        EXPECT_GT(handle->GetPID(), 0) << program;
        ASSERT_TRUE(loop());
        // The fork worked and only the exec failed, so this counts as a run with cause 0, unlike
        // the -3 of a start that failed.
        EXPECT_EQ(starter.ended, one(0, 127)) << program;
    }
}

TEST_F(RSProcessMonitorTest, RunsAsTheConfiguredUser) {
    // Only root may switch to another user.
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    Starter starter;
    RSProcessMonitor::Command command(kHelper, "ids", static_cast<const char*>(nullptr));
    command.mUser = "nobody";
    command.mRedirectOutput = true;
    command.mLineByLine = true;
    gMonitor->RunProcess(command, &starter, nullptr);
    ASSERT_TRUE(loop());
    // One line of output plus the "terminated" marker.
    ASSERT_EQ(starter.events.size(), 2u);
    // rfind with position 0 is a prefix test, so whatever follows the two ids is not compared. It
    // expects nobody to have uid and gid 65534.
    EXPECT_EQ(starter.events[0].rfind("65534 65534", 0), 0u) << starter.events[0];
    EXPECT_EQ(starter.ended, one(0, 0));
}

TEST_F(RSProcessMonitorTest, WaitingThreadDoesNotBlockTheMainLoop) {
    TempDir dir;
    Starter waited, other;
    RSProcess* handle = nullptr;
    gMonitor->RunProcess(RSProcessMonitor::Command(kHelper, "wait-file", (dir / "go").c_str(),
                                                   static_cast<const char*>(nullptr)),
                         &waited, &handle);
    std::atomic<bool> result{false};
    agenttest::BlockedThread waiting;
    std::thread waiter([&] {
        waiting.mark();
        // A limit of 0 must not mean returning at once: the call has to stay blocked until the
        // "go" file lets the child end.
        result = gMonitor->WaitForProcess(handle, 0);
    });
    // Only with the waiter asleep does the rest prove anything; before that, the lock would be
    // free anyway.
    ASSERT_TRUE(agenttest::eventually([&] { return waiting.sleeping(); }));
    // Starting and delivering need the monitor's lock while the waiter waits.
    gMonitor->RunProcess(RSProcessMonitor::Command(kHelper, "exit", "7",
                                                   static_cast<const char*>(nullptr)),
                         &other, nullptr);
    ASSERT_TRUE(loop());
    EXPECT_EQ(other.ended, one(0, 7));
    dir.writeFile("go", "");
    waiter.join();
    EXPECT_TRUE(result);
    // The waited child is detached: reaped without a callback.
    gMonitor->setPending();
    gMonitor->Poll();
    EXPECT_TRUE(waited.ended.empty());
    // An unknown handle counts as ended.
    EXPECT_TRUE(gMonitor->WaitForProcess(handle, 1));
}

TEST_F(RSProcessMonitorTest, StopNowAndDetachCallNobodyBack) {
    Starter stopped, detached, marker;
    RSProcess* handle = nullptr;
    gMonitor->RunProcess(RSProcessMonitor::Command(kHelper, "sleep",
                                                   static_cast<const char*>(nullptr)),
                         &stopped, &handle);
    // Saved first, because the handle is not used again once the child has been stopped.
    int pid = handle->GetPID();
    gMonitor->StopProcessNow(handle);
    // Signal 0 sends nothing and only tests whether the pid exists. A zombie would still count as
    // existing, so failure shows that the child was reaped.
    EXPECT_NE(kill(pid, 0), 0);  // reaped, not a zombie

    gMonitor->RunProcess(RSProcessMonitor::Command(kHelper, "exit", "1",
                                                   static_cast<const char*>(nullptr)),
                         &detached, &handle);
    gMonitor->DetachProcess(handle);
    // The first two children must not call back, so a third one supplies the termination that ends
    // the loop. Had another child ended it, marker.ended would be empty.
    gMonitor->RunProcess(RSProcessMonitor::Command(kHelper, "exit", "2",
                                                   static_cast<const char*>(nullptr)),
                         &marker, nullptr);
    ASSERT_TRUE(loop());
    EXPECT_EQ(marker.ended, one(0, 2));
    EXPECT_TRUE(stopped.ended.empty());
    EXPECT_TRUE(detached.ended.empty());
}

// Counts the loop's ticks; stops a loop that a broken monitor would keep
// waiting, after far more ticks than a pass needs.
struct Ticks : IdleServiceHandler {
    Ticks() { setInterval(0); }
    void IdleHandler() override {
        if (++count >= 60) ServiceDispatcher::instance()->mRun = false;
    }
    int count = 0;
};

// Until the child has ended, leaving it for the monitor to reap.
void awaitEnd(RSProcess* handle) {
    siginfo_t info{};
    // WNOWAIT looks at the end without consuming it; a plain wait would reap the child and leave
    // the monitor nothing to collect. EINTR means a signal such as SIGCHLD broke in, so the call
    // is repeated, while any other error ends the wait.
    while (waitid(P_PID, static_cast<id_t>(handle->GetPID()), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
}

// A short step started when the one before it ends, as a backup starts its
// post-backup script when its rsync ends: the second child is started from
// the first one's end, inside the pass's Poll, and has ended before that
// pass reaches its wait. Notes the ticks counted at the second child's end
// and at its delivery.
struct StepAfterStep : RSProcessCallback {
    explicit StepAfterStep(const Ticks& ticks) : mTicks(ticks) {}
    // Returns only once the child is dead, so its end is already pending before the loop can go to
    // sleep.
    void start(const char* code) {
        RSProcess* handle = nullptr;
        gMonitor->RunProcess(RSProcessMonitor::Command(kHelper, "exit", code, static_cast<const char*>(nullptr)), this,
                             &handle);
        awaitEnd(handle);
    }
    void terminated(RSProcess*, TerminationCause cause, int second) override {
        ended.push_back({cause, second});
        // The first delivery, (0, 3), starts the second child from inside the callback and notes
        // the tick count; the second, (0, 4), notes it again and stops the loop.
        if (ended.size() == 1) {
            start("4");
            ticksAtEnd = mTicks.count;
            return;
        }
        ticksAtDelivery = mTicks.count;
        ServiceDispatcher::instance()->mRun = false;
    }
    bool processOutput(const void*, int) override { return true; }

    const Ticks& mTicks;
    std::vector<Ended> ended;
    // Both counts start at -1 and would compare equal if nothing were delivered, so the test
    // checks ended before it compares them.
    int ticksAtEnd = -1;
    int ticksAtDelivery = -1;
};

// The clock stands still, so a tick comes only when the loop's wait runs
// out: an end left for the next tick shows as a tick counted between the
// child's end and its delivery.
TEST_F(RSProcessMonitorTest, AnEndBeforeTheLoopWaitsIsDeliveredWithoutWaitingForATick) {
    FakeClock clock;
    Ticks ticks;
    StepAfterStep steps(ticks);
    steps.start("3");
    ServiceDispatcher* dispatcher = ServiceDispatcher::instance();
    // loop() would not do here: its Deadline is set in seconds and the clock stands still, so the
    // cap in Ticks bounds the run instead.
    dispatcher->registerIdleHandler(&ticks);
    dispatcher->mRun = true;
    dispatcher->Run();
    dispatcher->unregisterIdleHandler(&ticks);

    ASSERT_EQ(steps.ended, (std::vector<Ended>{{0, 3}, {0, 4}}));
    EXPECT_EQ(steps.ticksAtDelivery, steps.ticksAtEnd);
}

TEST(RSProcessMonitorCommandTest, ConstructorsAndText) {
    // The first element of an argv array is skipped, because the program comes from the separate
    // path; hence "/bin/x -a b".
    const char* argv[] = {"ignored", "-a", "b", nullptr};
    // Holds only the terminator, so skipping the first element here would step past the end of the
    // array.
    const char* noArgv0[] = {nullptr};
    struct {
        RSProcessMonitor::Command command;
        std::string text;
    } cases[] = {
        {RSProcessMonitor::Command(), "<nop>"},
        {RSProcessMonitor::Command("/bin/x", "1", "2", static_cast<const char*>(nullptr)),
         "/bin/x 1 2"},
        {RSProcessMonitor::Command("/bin/x", std::vector<std::string>{"v"}), "/bin/x v"},
        {RSProcessMonitor::Command("/bin/x", argv), "/bin/x -a b"},
        {RSProcessMonitor::Command("/bin/x", noArgv0), "/bin/x"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.command.toString(), c.text);

    RSProcessMonitor::Command command("/bin/x", "a", static_cast<const char*>(nullptr));
    command.mUser = "u";
    command.mTimeout = 9;
    command.mRedirectOutput = true;
    command.mFdIn = 4;
    // Clears the run options but keeps program and arguments: mFdIn goes from 4 back to 0 while
    // the text stays "/bin/x a".
    command.init();
    EXPECT_EQ(command.toString(), "/bin/x a");
    EXPECT_TRUE(command.mUser.empty());
    EXPECT_EQ(command.mTimeout, 0u);
    EXPECT_FALSE(command.mRedirectOutput);
    EXPECT_EQ(command.mFdIn, 0);
}
