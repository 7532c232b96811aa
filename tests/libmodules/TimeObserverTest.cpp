/*
 * Checks that a time observer notices when the wall clock moves much further, or less, than it
 * should between two checks, and passes the jump to the scheduler with its sign reversed. Its
 * start is deferred, so execDeferred has to run before the idle passes count. Most checks use a
 * scheduler that only records the shifts.
 */
#include "libmodules/TimeObserver.h"

#include "libagent/BgTaskMgr.h"
#include "libagent/ServiceDispatcher.h"
#include "libmodules/Task.h"
#include "libmodules/TaskScheduler.h"
#include "tests/common/StderrCapture.h"
#include "tests/support/FakeClock.h"
#include "tests/support/ScopedTimeZone.h"

#include <gtest/gtest.h>

#include <vector>

namespace {
class RecordingScheduler : public TaskScheduler {
public:
    explicit RecordingScheduler(BgTaskMgr* bg) : TaskScheduler(bg) {}
    void updateTaskRunTimes(int seconds) override { shifts.push_back(seconds); }
    std::vector<int> shifts;
};

class TimeObserverTest : public ::testing::Test {
protected:
    // The wall clock moves by uptime plus wallJump, so check(30, 3600) takes it 3630 seconds on.
    void check(long uptime, long wallJump = 0) {
        clock.jumpWall(wallJump);
        clock.advance(uptime);
        ServiceDispatcher::instance()->runIdles();
    }

    FakeClock clock{1710925200};
    BgTaskMgr bgTasks;
    RecordingScheduler sched{&bgTasks};
};
}  // namespace

TEST_F(TimeObserverTest, StartsOnTheMainLoopAndReportsJumpsBothWays) {
    TimeObserver observer(ServiceDispatcher::instance(), &sched);
    EXPECT_EQ(30u, observer.getInterval());
    ServiceDispatcher::instance()->execDeferred();

    check(30);
    check(30, 30);  // 60 seconds by the wall clock: nothing
    EXPECT_TRUE(sched.shifts.empty());

    StderrCapture capture;
    // Logged as 3600 but handed on as -3600.
    check(30, 3600);
    check(30, -3600);
    std::string text = capture.text();
    EXPECT_EQ((std::vector<int>{-3600, 3600}), sched.shifts);
    EXPECT_NE(std::string::npos, text.find("Assuming time change (3600 seconds). Alerting scheduler"));
    EXPECT_NE(std::string::npos, text.find("Assuming time change (-3600 seconds). Alerting scheduler"));

    // One second more than the 30 tolerated above is enough to be reported.
    check(30, 31);  // 61 seconds: a jump of 31
    EXPECT_EQ(-31, sched.shifts.back());
}

TEST_F(TimeObserverTest, DestroyedBeforeItsStartNeverRuns) {
    {
        TimeObserver observer(ServiceDispatcher::instance(), &sched);
    }
    // The start was queued by an observer that no longer exists, so it must be dropped.
    ServiceDispatcher::instance()->execDeferred();
    check(30, 3600);
    check(30, 3600);
    EXPECT_TRUE(sched.shifts.empty());
}

TEST_F(TimeObserverTest, ForwardJumpMovesIntervalStartsLater) {
    BgTaskMgr bg;
    // The fixture's scheduler only records, so moving real starts needs this one.
    TaskScheduler real(&bg);
    struct Idle : Task {} task;
    TaskSchedule every;
    every.mMode = TaskSchedule::INTERVAL;
    every.mIntervalMinutes = 30;
    every.mLastRun = clock.wall() - 600;
    int id = real.registerTask("i", "t", &task, &every, nullptr, true);
    time_t before = real.getNextRunTime(id);
    TimeObserver observer(ServiceDispatcher::instance(), &real);
    ServiceDispatcher::instance()->execDeferred();
    // The start was 1200 seconds ahead; unshifted, it would now be 6030 seconds overdue.
    check(30, 7200);
    EXPECT_EQ(before + 7200, real.getNextRunTime(id));
    // The task is destroyed before the scheduler, so it is taken off first.
    real.unregisterTask(&task);
}
