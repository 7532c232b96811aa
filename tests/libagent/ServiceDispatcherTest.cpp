/*
 * Exercises the dispatcher's loop: commands posted for deferred execution, handlers whose
 * descriptors select reports as readable, and the idle handlers and timers served by its
 * one-second tick. Everything works on the one ServiceDispatcher instance of the process. Tests of
 * a single mechanism call execDeferred or runIdles directly, while those that depend on waiting
 * run the loop through runLoopUntil with a time limit. The helper types count their calls, and a
 * callback can end the loop early by clearing mRun. Where timing matters, a thread known to be
 * asleep or a fake clock takes the place of fixed delays.
 */
#include "libagent/ServiceDispatcher.h"

#include "common/Uptime.h"
#include "libagent/IdleServiceHandler.h"
#include "libagent/Timer.h"
#include "tests/support/BlockedThread.h"
#include "tests/support/Eventually.h"
#include "tests/support/FakeClock.h"
#include "tests/support/ServiceDispatcherTestUtil.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <stdexcept>
#include <string>

using namespace std::chrono;
using namespace std::chrono_literals;

namespace {
ServiceDispatcher* sd() { return ServiceDispatcher::instance(); }

struct CountingCommand : GenericCommand {
    std::atomic<int> runs{0};
    void operator()() override { ++runs; }
};

struct TimedCommand : GenericCommand {
    std::atomic<bool> ran{false};
    steady_clock::time_point at;
    void operator()() override {
        // The time is stored before the flag is set, so whoever sees ran as true reads a finished
        // time.
        at = steady_clock::now();
        ran = true;
    }
};

// Posts itself again from inside its own run until it has run limit times. With a limit of 15,
// runs 1 to 14 repost and the fifteenth does not.
struct RepostingCommand : GenericCommand {
    int runs = 0;
    int limit;
    explicit RepostingCommand(int l) : limit(l) {}
    void operator()() override {
        if (++runs < limit) ServiceDispatcher::instance()->execLater(this);
    }
};

struct ThrowingCommand : GenericCommand {
    void operator()() override { throw std::runtime_error("command broke"); }
};

// A pipe whose read end is the handler's descriptor.
class PipeHandler : public EventHandler {
public:
    explicit PipeHandler(const char* label = nullptr) : EventHandler(EVENT_SEMANTICS_DEFAULT, label) {
        EXPECT_EQ(0, pipe(mFds));
        setSocket(mFds[0]);
        setSelectType(1);
    }
    ~PipeHandler() override {
        // Unregistering comes first, so the dispatcher never watches a descriptor that is already
        // closed. It also waits for a callback still running on another thread.
        sd()->unregisterSocketHandler(this);
        close(mFds[0]);
        close(mFds[1]);
    }
    void makeReadable() { EXPECT_EQ(1, write(mFds[1], "x", 1)); }
    // The byte is not read here, so the pipe stays readable and the handler is called again in the
    // next pass. A callback that wants a single call has to read the byte, unregister the handler
    // or stop the loop.
    void handleEvents() override {
        ++calls;
        if (onEvent) onEvent();
    }
    std::atomic<int> calls{0};
    std::function<void()> onEvent;
    int mFds[2];
};

class CountingIdle : public IdleServiceHandler {
public:
    void IdleHandler() override {
        ++runs;
        if (onRun) onRun();
    }
    std::atomic<int> runs{0};
    std::function<void()> onRun;
};

class TimerOwner {
public:
    TimerOwner() : timer(this, &TimerOwner::fired) {}
    void fired() {
        // Stored before the counter rises, so a nonzero fires comes with a valid time.
        firedAt = steady_clock::now();
        ++fires;
    }
    Timer<TimerOwner> timer;
    steady_clock::time_point firedAt;
    std::atomic<int> fires{0};
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
}  // namespace

TEST(ServiceDispatcherTest, WorkerExecLaterWakesTheLoopAtOnce) {
    TimedCommand cmd;
    steady_clock::time_point posted;
    agenttest::BlockedThread loop;
    // The mark is set on this thread, which goes on to run the loop, so the worker can wait until
    // exactly this thread sleeps.
    loop.mark();
    std::thread worker([&] {
        // Posted while the loop sleeps in its select, which only the wake-up
        // pipe ends before the tick.
        agenttest::eventually([&] { return loop.sleeping(); });
        posted = steady_clock::now();
        sd()->execLater(&cmd);
    });
    EXPECT_TRUE(runLoopUntil([&] { return cmd.ran.load(); }, 3s));
    // The worker writes posted, a plain variable, so it is joined before the time is read below.
    worker.join();
    ASSERT_TRUE(cmd.ran);
    // Far below the one-second tick: the wake-up pipe ended the select.
    EXPECT_LT(cmd.at - posted, 400ms);
}

namespace {
// Ticks seen when the loop function posted its command, and when it ran.
struct TickStamp : GenericCommand {
    CountingIdle* ticks = nullptr;
    int postedAt = -1;
    int ranAt = -1;
    void operator()() override {
        ranAt = ticks->runs;
        ServiceDispatcher::instance()->mRun = false;
    }
};
// The loop function captures nothing, so its command and its call counter have to be reachable as
// globals.
TickStamp gLoopFunctionPost;
std::atomic<int> gLoopFunctionCalls{0};
}  // namespace

// A child's end is reported from the loop function: what that report posts
// must not wait out the select until the next tick. Its second call posts,
// after the first pass has drained any wake-up left in the pipe.
TEST(ServiceDispatcherTest, CommandPostedByTheLoopFunctionRunsBeforeTheNextTick) {
    CountingIdle ticks;
    // An interval of 0 makes the handler run at each tick, so its run count serves as a tick
    // counter.
    ticks.setInterval(0);
    sd()->registerIdleHandler(&ticks);
    gLoopFunctionPost.ticks = &ticks;
    gLoopFunctionCalls = 0;
    sd()->setAuxLoopFunction([] {
        // Call 1 returns without posting, call 2 posts, and later calls return again, so the
        // command is posted exactly once.
        if (++gLoopFunctionCalls != 2) return;
        gLoopFunctionPost.postedAt = gLoopFunctionPost.ticks->runs;
        ServiceDispatcher::instance()->execLater(&gLoopFunctionPost);
    });
    // Run is called directly here, so the flag is raised by hand. The posted command clears it,
    // which is what ends the loop.
    sd()->mRun = true;
    sd()->Run();
    sd()->setAuxLoopFunction(nullptr);
    sd()->unregisterIdleHandler(&ticks);
    ASSERT_NE(-1, gLoopFunctionPost.ranAt);
    // Equal counts mean that no tick came between posting and running. Had the command waited out
    // the select, ranAt would be one higher than postedAt.
    EXPECT_EQ(gLoopFunctionPost.postedAt, gLoopFunctionPost.ranAt);
}

TEST(ServiceDispatcherTest, CommandPostedTwiceRunsOnceAndCancelledNever) {
    CountingCommand twice, cancelled, after;
    sd()->execLater(&twice);
    sd()->execLater(&twice);
    sd()->execLater(&cancelled);
    sd()->execLater(&after);
    // The command is taken out from between two others, so the run of the one behind it shows that
    // the queue stayed linked.
    sd()->cancelDeferred(&cancelled);
    sd()->execDeferred();
    EXPECT_EQ(1, twice.runs);
    EXPECT_EQ(0, cancelled.runs);
    EXPECT_EQ(1, after.runs);
    // Cancelling the tail keeps later posts working.
    sd()->execLater(&twice);
    sd()->cancelDeferred(&twice);
    sd()->execLater(&after);
    sd()->execDeferred();
    EXPECT_EQ(1, twice.runs);
    EXPECT_EQ(2, after.runs);
}

TEST(ServiceDispatcherTest, SelfRepostingCommandIsCutAfterTenCycles) {
    RepostingCommand cmd(15);
    sd()->execLater(&cmd);
    testing::internal::CaptureStderr();
    sd()->execDeferred();
    std::string log = testing::internal::GetCapturedStderr();
    // With a limit of 15, the first pass makes ten runs and leaves the next one posted. The second
    // pass then makes runs 11 to 15, after which nothing is reposted.
    EXPECT_EQ(10, cmd.runs);
    EXPECT_FALSE(contains(log, "Assertion")) << "the cut is normal flow: " << log;

    testing::internal::CaptureStderr();
    sd()->execDeferred();
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(15, cmd.runs) << "the rest runs in the next pass";
    EXPECT_FALSE(contains(log, "run_count")) << log;
}

TEST(ServiceDispatcherTest, ThrowingCommandDoesNotStopTheBatch) {
    ThrowingCommand bad;
    CountingCommand good;
    // The throwing command is posted first, so the other one can run only if the exception was
    // caught and the batch went on.
    sd()->execLater(&bad);
    sd()->execLater(&good);
    testing::internal::CaptureStderr();
    sd()->execDeferred();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(1, good.runs);
    EXPECT_TRUE(contains(log, "command broke")) << log;
}

TEST(ServiceDispatcherTest, ReadyHandlersRunAndUnregisteredOnesNever) {
    PipeHandler victim, killer, idleType;
    idleType.setSelectType(0);
    // New handlers go first: killer is visited before victim.
    ASSERT_EQ(0, sd()->registerSocketHandler(&victim));
    ASSERT_EQ(0, sd()->registerSocketHandler(&idleType));
    ASSERT_EQ(0, sd()->registerSocketHandler(&killer));
    // Both pipes are readable in the same pass, so the victim is already due when the killer
    // unregisters it, and it must still not be called. Reading the byte empties the killer's own
    // pipe, which keeps its count at one in the later passes.
    killer.onEvent = [&] {
        sd()->unregisterSocketHandler(&victim);
        char c;
        EXPECT_EQ(1, read(killer.mFds[0], &c, 1));
    };
    victim.makeReadable();
    killer.makeReadable();
    idleType.makeReadable();
    ASSERT_TRUE(runLoopUntil([&] { return killer.calls > 0; }, 2min));
    // More passes with data waiting show that the victim is no longer watched at all, not just
    // skipped once.
    victim.makeReadable();
    ASSERT_TRUE(runLoopPasses());
    EXPECT_EQ(1, killer.calls);
    EXPECT_EQ(0, victim.calls);
    EXPECT_EQ(0, idleType.calls) << "select type 0 is never called";
    EXPECT_EQ(nullptr, victim.mRegisterdAt.load());
    EXPECT_EQ(sd(), killer.mRegisterdAt.load());
}

// The callback stays inside until the other thread sleeps in its unregister call or has returned
// from it. If the call returned too early, inside would still be true and
// leftBeforeUnregisterReturned would become false.
TEST(ServiceDispatcherTest, UnregisterFromAnotherThreadWaitsForTheRunningCallback) {
    PipeHandler slow;
    std::atomic<bool> inside{false};
    std::atomic<bool> leftBeforeUnregisterReturned{false};
    std::atomic<bool> unregistered{false};
    agenttest::BlockedThread unregistering;
    slow.onEvent = [&] {
        inside = true;
        agenttest::eventually([&] { return unregistered || unregistering.sleeping(); });
        inside = false;
        // Stopping the loop here matters because the condition given to runLoopUntil never holds,
        // which would otherwise leave only the time limit to end it.
        sd()->mRun = false;
    };
    ASSERT_EQ(0, sd()->registerSocketHandler(&slow));
    slow.makeReadable();
    std::thread other([&] {
        while (!inside) std::this_thread::yield();
        unregistering.mark();
        sd()->unregisterSocketHandler(&slow);
        leftBeforeUnregisterReturned = !inside;
        unregistered = true;
    });
    runLoopUntil([] { return false; }, 3s);
    other.join();
    EXPECT_TRUE(leftBeforeUnregisterReturned);
    EXPECT_EQ(1, slow.calls);
}

TEST(ServiceDispatcherTest, OutOfRangeDescriptorIsRefused) {
    PipeHandler handler;
    int realFd = handler.getSocket();
    // The number lies beyond what a select descriptor set commonly holds, 1024 entries. The real
    // descriptor is kept and put back at the end, before the destructor unregisters the handler.
    handler.setSocket(2000);
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, sd()->registerSocketHandler(&handler));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(contains(log, "out-of-range file descriptor 2000")) << log;
    EXPECT_EQ(nullptr, handler.mRegisterdAt.load());
    handler.setSelectType(0);
    EXPECT_EQ(0, sd()->registerSocketHandler(&handler)) << "select type 0 is never watched";
    EXPECT_TRUE(sd()->unregisterSocketHandler(&handler));
    handler.setSocket(realFd);
}

TEST(ServiceDispatcherTest, ThrowingIdleHandlerIsLoggedAndTheTickGoesOn) {
    CountingIdle bad, good;
    bad.setInterval(0);
    good.setInterval(0);
    bad.onRun = [] { throw std::runtime_error("idle broke"); };
    sd()->registerIdleHandler(&bad);
    sd()->registerIdleHandler(&good);
    testing::internal::CaptureStderr();
    // Two runs of each are needed: the first shows that the exception did not stop the tick, the
    // second that the throwing handler stays registered.
    runLoopUntil([&] { return good.runs >= 2 && bad.runs >= 2; }, 4s);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_GE(good.runs, 2);
    EXPECT_GE(bad.runs, 2);
    EXPECT_TRUE(contains(log, "idle broke")) << log;
}

// For n = 1 the timer has to fire between 1 and 2.25 seconds after being set, and for n = 2
// between 2 and 3.25 seconds. It fires once and is disarmed afterwards.
TEST(ServiceDispatcherTest, TimerFiresWithinOneSecondAfterItsTime) {
    for (int n : {1, 2}) {
        SCOPED_TRACE(n);
        TimerOwner owner;
        auto start = steady_clock::now();
        owner.timer.set(n);
        EXPECT_TRUE(owner.timer.isArmed());
        runLoopUntil([&] { return owner.fires > 0; }, seconds(n + 3));
        ASSERT_EQ(1, owner.fires);
        auto elapsed = owner.firedAt - start;
        EXPECT_GE(elapsed, seconds(n));
        // A tick falls on each whole second; allow scheduling latency.
        EXPECT_LE(elapsed, seconds(n + 1) + 250ms);
        EXPECT_FALSE(owner.timer.isArmed());
    }
}

TEST(ServiceDispatcherTest, TimerSetZeroFiresAtOnceAndKillSilences) {
    FakeClock clock;
    TimerOwner owner, alive;
    // A time of zero calls the owner from within set, so the count is already one before a loop or
    // tick has run.
    owner.timer.set(0);
    EXPECT_EQ(1, owner.fires) << "even when not armed";
    owner.timer.kill();  // unarmed: nothing
    owner.timer.set(1);
    alive.timer.set(1);
    owner.timer.kill();
    // The fake clock passes both due times without waiting, and runIdles then performs the tick by
    // hand. The killed timer keeps the single call it got from set(0).
    clock.advance(2);
    sd()->runIdles();
    // The timer left armed shows that the tick reached the timers.
    EXPECT_EQ(1, alive.fires);
    EXPECT_EQ(1, owner.fires);
}

TEST(ServiceDispatcherTest, IdleHandlerRegisteredTwiceIsQueuedOnce) {
    CountingIdle idle;
    idle.setInterval(0);
    // The first run stops the loop, so a handler queued twice would show up as a second run within
    // the same tick.
    idle.onRun = [] { ServiceDispatcher::instance()->mRun = false; };
    sd()->registerIdleHandler(&idle);
    sd()->registerIdleHandler(&idle);
    runLoopUntil([] { return false; }, 3s);
    EXPECT_EQ(1, idle.runs) << "one tick, one run";
    EXPECT_TRUE(sd()->unregisterIdleHandler(&idle));
    // The second removal finds nothing, which confirms that registering twice left a single entry.
    EXPECT_FALSE(sd()->unregisterIdleHandler(&idle));
}

namespace {
struct ClockMove : GenericCommand {
    FakeClock* clock = nullptr;
    void operator()() override { clock->advance(5); }
};
}  // namespace

// The clock stands still and the loop is woken every few milliseconds, so
// no wait ever runs out: a tick comes only from the clock having passed the
// tick's second. A move of the clock by the first pass's commands must count
// against the tick armed when the loop started, not arm a later one.
TEST(ServiceDispatcherTest, AClockMovedByTheFirstPassGetsItsTick) {
    FakeClock clock;
    CountingIdle ticks;
    ticks.setInterval(0);
    sd()->registerIdleHandler(&ticks);
    ClockMove move;
    move.clock = &clock;
    // Posted before the loop starts, so the clock jumps five seconds during the first pass, well
    // beyond the tick armed at the start.
    sd()->execLater(&move);
    EXPECT_TRUE(runLoopUntil([&] { return ticks.runs >= 1; }, 10s));
    sd()->unregisterIdleHandler(&ticks);
}

TEST(ServiceDispatcherTest, SettingTheWallClockBackDoesNotStopTheTick) {
    // This clock keeps moving with the system, so the waits below really run out and only the jump
    // of the wall time is artificial.
    FakeClock clock = FakeClock::followingSystem();
    CountingIdle idle;
    idle.setInterval(1);
    sd()->registerIdleHandler(&idle);
    TimerOwner owner;
    runLoopUntil([&] { return idle.runs >= 1; }, 3s);
    time_t before = rs_calendar_time();
    clock.jumpWall(-3600);
    // The hour is 3600 seconds, and the one second of slack covers time that passes between the
    // two readings.
    EXPECT_LE(rs_calendar_time(), before - 3599);
    // Runs are counted from the jump on, so the two required below can only come from ticks after
    // it. A tick bound to the wall time would now be due an hour later.
    int runsAtShift = idle.runs;
    owner.timer.set(1);
    runLoopUntil([&] { return idle.runs >= runsAtShift + 2 && owner.fires == 1; }, 4s);
    EXPECT_GE(idle.runs, runsAtShift + 2);
    EXPECT_EQ(1, owner.fires);
    sd()->unregisterIdleHandler(&idle);
}

namespace {
// Asks for the current activity during its own run, the only time at which the dispatcher can name
// this command.
struct WhereCommand : GenericCommand {
    std::string where;
    void operator()() override { where = ServiceDispatcher::instance()->whereWeAreAt(); }
};
}  // namespace

TEST(ServiceDispatcherTest, WhereWeAreAtNamesTheRunningActivity) {
    // The whole text is compared, so it has to match the dispatcher's wording letter by letter.
    EXPECT_EQ("Service dispatcher is not doin' anyhting special...\n", std::string(sd()->whereWeAreAt()));

    WhereCommand cmd;
    sd()->execLater(&cmd);
    sd()->execDeferred();
    EXPECT_TRUE(contains(cmd.where, "Service dispatcher is executing a deferred command "));
    EXPECT_TRUE(contains(cmd.where, "WhereCommand for 0 secs.\n")) << cmd.where;

    // The label given to the handler is what the report shows as the client's IP.
    PipeHandler handler("192.0.2.7");
    std::string seen;
    handler.onEvent = [&] {
        seen = sd()->whereWeAreAt();
        // The pipe is never read, so the callback itself ends the loop after its first call.
        sd()->mRun = false;
    };
    ASSERT_EQ(0, sd()->registerSocketHandler(&handler));
    handler.makeReadable();
    runLoopUntil([] { return false; }, 3s);
    EXPECT_TRUE(contains(seen, "at socket Handler ")) << seen;
    EXPECT_TRUE(contains(seen, "PipeHandler for 0 secs. Client IP: 192.0.2.7\n")) << seen;
}
