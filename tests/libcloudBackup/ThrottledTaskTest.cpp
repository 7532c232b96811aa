// The throttling task on the process scheduler and the fake clock: limits
// that always hold, limits inside a daily window, changes and removal, and
// the module's own task over its backup upload limiter.
#include "tests/libcloudBackup/SyncModuleFixture.h"

#include "fileSync/ThrottledInputStream.h"
#include "fileSync/ThrottledOutputStream.h"
#include "libcloudBackup/backup/ThrottledTask.h"
#include "tests/support/ScopedTimeZone.h"

using namespace syncmoduletest;

namespace {

// 2023-11-15 00:00:00 UTC.
const time_t kMidnight = 1700006400;

// The rate a stream applies at the next piece it moves.
template <class Stream>
unsigned rateOf(Stream& stream) {
    // This is more than a read: it makes the bucket take over a changed rate before the rate is
    // asked for, so a change that is still pending counts.
    stream.getBucket().setRateIfChanged();
    return stream.getBucket().getRate();
}

// The clock starts at 07:00 UTC, one hour before the 08:00 to 18:00 window most window tests use.
// A test changes the task through modify(), lets a tick pass, and reads the rate from the
// fixture's own streams.
class ThrottledTaskTest : public SyncModuleFixture {
protected:
    void SetUp() override {
        SyncModuleFixture::SetUp();
        clock.setWall(kMidnight + 7 * 3600);
    }
    void TearDown() override {
        // Destroying the task unregisters it and resets the rates of its streams, so it goes while
        // the base fixture is still up.
        task.reset();
        SyncModuleFixture::TearDown();
    }
    void makeTask(bool withInput = false) {
        task = std::make_unique<ThrottledTask>(withInput ? &in : nullptr, &out);
    }
    DataSet window(const char* start, const char* end) {
        DataSet window = database.db->construct("WindowSchedule");
        window.setAttribute("start", DataSet(start));
        window.setAttribute("end", DataSet(end));
        return window;
    }
    bool registered(int id) { return TaskScheduler::instance()->getTask(id, nullptr, nullptr); }
    // Moves the wall clock to that second after today's midnight and runs
    // the loop's tick.
    void passTo(long secondsAfterMidnight) {
        // The step is the distance from the present clock to the target, so targets must lie
        // ahead. From 07:00:01, passTo(8 * 3600 - 1) moves 28799 - 25201 = 3598 seconds. Values
        // above 24 * 3600 reach into the next day.
        pass(static_cast<long>(kMidnight + secondsAfterMidnight - clock.wall()));
    }

    // Windows are given as times of day while kMidnight is a UTC instant. With the zone fixed,
    // 08:00:00 falls on kMidnight + 28800 on any machine.
    const ScopedTimeZone zone{"UTC"};
    ThrottledInputStream in;
    // The task holds pointers to both streams. They are declared before it and so are destroyed
    // after it.
    ThrottledOutputStream out;
    std::unique_ptr<ThrottledTask> task;
};

TEST_F(ThrottledTaskTest, ARateWithoutAWindowHoldsFromTheNextTickOn) {
    makeTask();
    task->modify(0, 125, DataSet::NullDataSet);
    ASSERT_NE(-1, task->getTaskId());
    EXPECT_TRUE(registered(task->getTaskId()));
    // modify() registers the task, and the limit itself begins with the tick that follows.
    pass(1);
    EXPECT_TRUE(task->mRunning);
    EXPECT_EQ(125u, rateOf(out));
    pass(24 * 3600);
    EXPECT_EQ(125u, rateOf(out));
}

TEST_F(ThrottledTaskTest, ZeroRatesOnAnUnregisteredTaskDoNothing) {
    makeTask();
    // With both rates zero even a valid window causes no registration, so the id stays -1.
    task->modify(0, 0, window("08:00:00", "18:00:00"));
    EXPECT_EQ(-1, task->getTaskId());
    pass(1);
    EXPECT_EQ(0u, rateOf(out));
}

TEST_F(ThrottledTaskTest, ZeroRatesSwitchTheLimitOffAndUnregister) {
    makeTask();
    task->modify(0, 125, DataSet::NullDataSet);
    pass(1);
    // The id is saved first because getTaskId() returns -1 once the task is unregistered.
    const int id = task->getTaskId();
    task->modify(0, 0, DataSet::NullDataSet);
    // No tick runs in between: switching off happens inside modify() itself, unlike switching on.
    EXPECT_EQ(0u, rateOf(out));
    EXPECT_FALSE(task->mRunning);
    EXPECT_EQ(-1, task->getTaskId());
    EXPECT_FALSE(registered(id));
}

TEST_F(ThrottledTaskTest, AWindowLimitsOnlyBetweenItsStartAndItsEnd) {
    makeTask();
    task->modify(0, 125, window("08:00:00", "18:00:00"));
    pass(1);
    EXPECT_EQ(0u, rateOf(out)) << "07:00 lies before the window";
    // The window includes its start and excludes its end: 07:59:59 is free, 08:00:00 limited,
    // 17:59:59 still limited and 18:00:00 free again.
    passTo(8 * 3600 - 1);
    EXPECT_EQ(0u, rateOf(out));
    passTo(8 * 3600);
    EXPECT_EQ(125u, rateOf(out));
    EXPECT_TRUE(task->mRunning);
    passTo(18 * 3600 - 1);
    EXPECT_EQ(125u, rateOf(out));
    passTo(18 * 3600);
    EXPECT_EQ(0u, rateOf(out));
    EXPECT_FALSE(task->mRunning);
    passTo(24 * 3600 + 8 * 3600);
    EXPECT_EQ(125u, rateOf(out)) << "the next day's window";
}

TEST_F(ThrottledTaskTest, AWindowThatIsOpenAlreadyLimitsAtOnce) {
    // At 09:00 the start of the window has already passed, so the limit must come from being
    // inside the window and not from a tick that meets 08:00.
    clock.setWall(kMidnight + 9 * 3600);
    makeTask();
    task->modify(0, 125, window("08:00:00", "18:00:00"));
    pass(1);
    EXPECT_EQ(125u, rateOf(out));
}

TEST_F(ThrottledTaskTest, ASecondChangeSwitchesTheOldLimitOffAndKeepsTheRegistration) {
    clock.setWall(kMidnight + 9 * 3600);
    makeTask();
    task->modify(0, 125, window("08:00:00", "18:00:00"));
    pass(1);
    ASSERT_EQ(125u, rateOf(out));
    const int id = task->getTaskId();
    task->modify(0, 250, window("08:00:00", "18:00:00"));
    EXPECT_EQ(0u, rateOf(out)) << "the old limit goes before the new one starts";
    EXPECT_EQ(id, task->getTaskId());
    pass(1);
    EXPECT_EQ(250u, rateOf(out)) << "the window ran already today, and still the new rate starts";
    task->modify(0, 60, DataSet::NullDataSet);
    EXPECT_EQ(id, task->getTaskId());
    pass(1);
    EXPECT_EQ(60u, rateOf(out));
    // One minute past the end of the earlier window. If that window still had any effect, the rate
    // would be 0 here.
    passTo(18 * 3600 + 60);
    EXPECT_EQ(60u, rateOf(out)) << "without a window nothing ends the limit";
}

TEST_F(ThrottledTaskTest, ADownloadRateNeedsAnInputStream) {
    makeTask(false);
    // The first rate is for the input stream and the second for the output stream. Without an
    // input stream the task still runs, but the 500 is applied nowhere.
    task->modify(500, 0, DataSet::NullDataSet);
    pass(1);
    EXPECT_TRUE(task->mRunning);
    EXPECT_EQ(0u, rateOf(in));
    EXPECT_EQ(0u, rateOf(out));

    // The old task is destroyed before the new one is made, because both use the same output
    // stream and destruction resets its rate.
    task.reset();
    makeTask(true);
    task->modify(500, 125, DataSet::NullDataSet);
    pass(1);
    EXPECT_EQ(500u, rateOf(in));
    EXPECT_EQ(125u, rateOf(out));
}

TEST_F(ThrottledTaskTest, DestructionSwitchesTheLimitsOffAndUnregisters) {
    makeTask(true);
    task->modify(500, 125, DataSet::NullDataSet);
    pass(1);
    const int id = task->getTaskId();
    task.reset();
    EXPECT_FALSE(registered(id));
    EXPECT_EQ(0u, rateOf(in));
    EXPECT_EQ(0u, rateOf(out));
}

TEST_F(ThrottledTaskTest, TheModulesTaskLimitsTheBackupUploads) {
    makeModule();
    ThrottledOutputStream* uploads = module->getThrottledOutputStream();
    ASSERT_NE(nullptr, uploads);
    module->getThrottledTask()->modify(0, 125, DataSet::NullDataSet);
    pass(1);
    EXPECT_EQ(125u, rateOf(*uploads));
    const int id = module->getThrottledTask()->getTaskId();
    // uploads came from the module and is not used after this reset. Only the saved id is still
    // asked about.
    module.reset();
    EXPECT_FALSE(registered(id));
}

// The module following its own settings, the throttling task included.
class ApplyingModule : public TestSyncModule {
public:
    using TestSyncModule::TestSyncModule;
    // Calls SyncModule directly and so passes over TestSyncModule, whose own version would
    // otherwise be the one that runs. getScheduleSet() below does the same.
    void apply(DB* db, DBTransaction* tx, const std::string& path, DataSet value) override {
        SyncModule::apply(db, tx, path, value);
    }
    DataSet getScheduleSet() override { return SyncModule::getScheduleSet(); }
};

TEST_F(ThrottledTaskTest, TheSettingsLimitTheModulesUploadsInWholeKilobytes) {
    module = std::make_unique<ApplyingModule>(database.db, true);
    startDatabase();
    ThrottledOutputStream& uploads = *module->getThrottledOutputStream();
    // Kilobits are divided by 8 and the remainder is dropped: 1000 / 8 = 125, and 1001 / 8 =
    // 125.125 also gives 125.
    for (int kbits : {1000, 1001}) {
        DataSet throttling = database.db->construct("BackupThrottling");
        throttling.setAttribute("kbitsPerSecond", DataSet(kbits));
        DataSet topic = database.db->construct("BackupThrottlingTopic");
        topic.setAttribute("overrideTemplate", DataSet(true));
        topic.setAttribute("throttling", throttling);
        ASSERT_TRUE(database.db->setWithTransaction("/config/cloudbackup/throttlingTopic", topic)) << kbits;
        pass(1);
        EXPECT_EQ(125u, rateOf(uploads)) << kbits;
    }
    const int id = module->getThrottledTask()->getTaskId();
    ASSERT_NE(-1, id);

    // A topic without a throttling attribute means no limit. The task registered by the loop above
    // must then return its rate to 0 and unregister.
    DataSet unlimited = database.db->construct("BackupThrottlingTopic");
    unlimited.setAttribute("overrideTemplate", DataSet(true));
    ASSERT_TRUE(database.db->setWithTransaction("/config/cloudbackup/throttlingTopic", unlimited));
    pass(1);
    EXPECT_EQ(0u, rateOf(uploads));
    EXPECT_EQ(-1, module->getThrottledTask()->getTaskId());
    EXPECT_FALSE(registered(id));
}

}  // namespace
