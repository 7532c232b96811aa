// Whole local backups on the main loop: the built rsync.zovra against an
// rsync daemon on loopback, the user's scripts around it, the states the
// task passes through (from its own trace), retries and waits on the fake
// clock, which follows the system's so the children and scripts run, and is
// moved ahead to reach a timer.
#include "tests/agent/CBackupTaskSupport.h"

#include "common/Uptime.h"
#include "libmodules/TaskScheduler.h"
#include "tests/support/FakeClock.h"
#include "tests/support/RsyncDaemon.h"
#include "tests/support/TraceCapture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class CBackupTaskRunTest : public agenttest::CBackupTaskFixture {
protected:
    void SetUp() override {
        CBackupTaskFixture::SetUp();
        ASSERT_EQ(0, mkdir(path("data").c_str(), 0755));
        std::ofstream(path("data/a.txt")) << "alpha\n";
        ASSERT_EQ(0, mkdir(path("data/sub").c_str(), 0755));
        std::ofstream(path("data/sub/b.txt")) << "beta\n";
        ASSERT_EQ(0, mkdir(path("daemon").c_str(), 0755));
        // After the event log, which installs its own trace hook.
        trace = std::make_unique<TraceCapture>(0xFFFFFFFFu & ~static_cast<uint32_t>(DBG_RSYNC));
    }
    void TearDown() override {
        task.reset();
        daemon.reset();
        trace.reset();
        CBackupTaskFixture::TearDown();
    }

    void startDaemon(const RsyncDaemon::Options& options = RsyncDaemon::Options()) {
        daemon = std::make_unique<RsyncDaemon>(path("daemon"), options);
    }
    void ready(int port) {
        makeTask();
        select({path("data")});
        connect(settingsFor(port));
    }
    bool idle() {
        return loopUntil([&] { return task->currentState() == CBackupTask::State_Idle && !task->currentTask(); });
    }
    bool inState(CBackupTask::state s) {
        return loopUntil([&] { return task->currentState() == s; });
    }
    // The state changes traced so far, "A->B" each.
    std::vector<std::string> states() {
        std::vector<std::string> out;
        static const std::regex change("stateChange: Changing State (\\w+->\\w+)");
        const std::string text = trace->captured();
        for (std::sregex_iterator it(text.begin(), text.end(), change), end; it != end; ++it) out.push_back((*it)[1]);
        return out;
    }
    long long events(const std::string& where) {
        eventLog->get()->Log(20074, "drain", "a:drain" + std::to_string(++drains));
        EXPECT_TRUE(eventLog->waitFor("details = 'a:drain" + std::to_string(drains) + "'", 1));
        return eventLog->count(where);
    }
    // For tests of what follows a run's end: in place of our rsync program a
    // shell that only reports the final figures and progress, as the program
    // does at its end, and ends with that code. The children run at the lowest priority,
    // where the program and the system's rsync it starts can take minutes to
    // start on a loaded machine.
    void rsyncEndsWith(int code) {
        const std::string program = path("bin/rsync.zovra");
        ASSERT_EQ(0, unlink(program.c_str()));
        std::ofstream(program) << "#!/bin/sh\n"
                                  "printf 'rsync-%d 3;-1;0;0;0;0;0;0\\n"
                                  "rsync-%d 1;-1;0;0;0;0;0;0;0;0;0;(none)\\n' $$ $$ "
                                  ">\"$ZOVRA_MSG_PIPE\"\n"
                                  "exit "
                               << code << "\n";
        ASSERT_EQ(0, chmod(program.c_str(), 0755));
    }
    long secondsToRetry() {
        return static_cast<long>(TaskScheduler::instance()->getNextRunTime(task->backupTask().id()) -
                                 rs_calendar_time());
    }

    FakeClock clock = FakeClock::followingSystem();
    std::unique_ptr<TraceCapture> trace;
    std::unique_ptr<RsyncDaemon> daemon;
    int drains = 0;
};

TEST_F(CBackupTaskRunTest, ABackupCopiesTheSelectionToTheShare) {
    startDaemon();
    script("pre-backup", "touch '" + file("pre-ran") + "'");
    ready(daemon->port());
    task->startBackup();
    ASSERT_TRUE(idle());
    EXPECT_EQ(5, task->taskStatus().mRunStatus) << task->taskStatus().mMessage;
    EXPECT_TRUE(exists("pre-ran"));
    const std::string copy = daemon->modulePath() + "/desk" + path("data");
    EXPECT_EQ("alpha\n", readFile(copy + "/a.txt"));
    EXPECT_EQ("beta\n", readFile(copy + "/sub/b.txt"));
    EXPECT_LE(2, task->taskStatus().mTotalFiles);
    // The final message may come before or after the child's end.
    std::vector<std::string> seen = states();
    const std::vector<std::string> direct{"Idle->PrepareSync",  "PrepareSync->PrepareStorage",
                                          "PrepareStorage->Running", "Running->ClearStorage",
                                          "ClearStorage->Clear", "Clear->Idle"};
    const std::vector<std::string> waited{"Idle->PrepareSync",        "PrepareSync->PrepareStorage",
                                          "PrepareStorage->Running",  "Running->FinalStats",
                                          "FinalStats->ClearStorage", "ClearStorage->Clear",
                                          "Clear->Idle"};
    EXPECT_TRUE(seen == direct || seen == waited) << ::testing::PrintToString(seen);
    EXPECT_EQ(1, events("code = 50013"));
    EXPECT_EQ(1, events("code = 50011"));
    EXPECT_NE(0, task->GetLastRunTime(true));
    EXPECT_EQ(task->GetLastRunTime(false), task->GetLastRunTime(true));
    EXPECT_EQ(1, runs.starts);
    EXPECT_EQ(1, runs.stops);
}

TEST_F(CBackupTaskRunTest, AStopWhileThePreBackupScriptRunsReleasesTheStorageWithoutAChild) {
    startDaemon();
    script("pre-backup", "touch '" + file("started") + "'; while [ ! -e '" + file("go") + "' ]; do sleep 0.05; done");
    ready(daemon->port());
    task->startBackup();
    ASSERT_TRUE(loopUntil([&] { return exists("started"); }));
    task->stop();
    std::ofstream(file("go")).close();
    ASSERT_TRUE(idle());
    EXPECT_EQ(8, task->taskStatus().mRunStatus);
    std::vector<std::string> seen = states();
    EXPECT_NE(seen.end(), std::find(seen.begin(), seen.end(), "PrepareStorage->ClearStorage"))
        << ::testing::PrintToString(seen);
    EXPECT_EQ(seen.end(), std::find(seen.begin(), seen.end(), "PrepareStorage->Running"));
    EXPECT_EQ(1, events("code = 50012 AND details LIKE '%resultCode:stopped%'"));
    EXPECT_EQ(0, task->GetLastRunTime(true));
    // The attempt counts as a start for the schedule all the same.
    EXPECT_NE(0, task->GetLastRunTime(false));
}

TEST_F(CBackupTaskRunTest, ABusyServerMakesTheTaskWaitAndStartAgain) {
    RsyncDaemon::Options options;
    options.maxConnections = 1;
    startDaemon(options);
    // Another client holds the only connection: asked for the module, the
    // daemon claims the slot and waits for its answer.
    int held = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(held, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(daemon->port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::connect(held, reinterpret_cast<sockaddr*>(&address), sizeof address));
    const std::string hello = "@RSYNCD: 31.0\nbackup\n";
    ASSERT_EQ(static_cast<ssize_t>(hello.size()), write(held, hello.data(), hello.size()));
    char greeting[256];
    ASSERT_GT(::read(held, greeting, sizeof greeting), 0);

    ready(daemon->port());
    task->startBackup();
    ASSERT_TRUE(inState(CBackupTask::State_WaitForBackup));
    EXPECT_EQ(4, task->taskStatus().mRunStatus);
    EXPECT_EQ("Too many concurrent backups", task->taskStatus().mMessage);
    const unsigned wait = task->timerSeconds();
    EXPECT_GE(wait, 60u);
    EXPECT_LE(wait, 89u);
    close(held);
    clock.advance(static_cast<long>(wait));
    ASSERT_TRUE(idle());
    EXPECT_EQ(5, task->taskStatus().mRunStatus) << task->taskStatus().mMessage;
    std::vector<std::string> seen = states();
    EXPECT_EQ(2, std::count(seen.begin(), seen.end(), "Running->WaitForBackup") +
                     std::count(seen.begin(), seen.end(), "WaitForBackup->Running"))
        << ::testing::PrintToString(seen);
    EXPECT_EQ("alpha\n", readFile(daemon->modulePath() + "/desk" + path("data") + "/a.txt"));
}

TEST_F(CBackupTaskRunTest, ALinkErrorIsRetriedAfterOneFiveAndFifteenMinutes) {
    rsyncEndsWith(10);
    ready(1);
    // An attempt may start and fail within one pass of the loop: count its
    // start rather than look for its running status.
    const auto attempts = [&] {
        const std::vector<std::string> seen = states();
        return std::count(seen.begin(), seen.end(), "Idle->PrepareSync");
    };
    task->startBackup();
    for (long delay : {60L, 300L, 900L}) {
        SCOPED_TRACE(delay);
        ASSERT_TRUE(loopUntil([&] { return task->taskStatus().mRunStatus == 3 && task->currentState() ==
                                                                                      CBackupTask::State_Idle; }));
        EXPECT_EQ("Error in network connection", task->taskStatus().mMessage);
        EXPECT_NEAR(delay, secondsToRetry(), 2);
        EXPECT_EQ(task->currentTask(), &task->backupTask()) << "a retry keeps the task current";
        const auto before = attempts();
        clock.advance(delay);
        ASSERT_TRUE(loopUntil([&] { return attempts() > before; }));
    }
    ASSERT_TRUE(idle());
    EXPECT_EQ(6, task->taskStatus().mRunStatus);
    EXPECT_EQ(1, events("code = 50013")) << "one run";
    EXPECT_EQ(1, events("code = 50012 AND details LIKE '%resultCode:partial%'"));
    EXPECT_EQ(1, runs.stops);
}

// The daemon goes away and comes back, on its port or on another one that
// the settings then carry: the waiting retry reaches it and copies.
class CBackupTaskDaemonBackTest : public CBackupTaskRunTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CBackupTaskDaemonBackTest, TheWaitingRetryReachesIt) {
    const bool samePort = GetParam();
    startDaemon();
    const int port = daemon->port();
    daemon.reset();
    ready(port);
    task->startBackup();
    ASSERT_TRUE(loopUntil(
        [&] { return task->taskStatus().mRunStatus == 3 && task->currentState() == CBackupTask::State_Idle; }));
    EXPECT_EQ("Error in network connection", task->taskStatus().mMessage);
    RsyncDaemon::Options options;
    if (samePort) options.port = port;
    startDaemon(options);
    if (!samePort) task->set(settingsFor(daemon->port()), CServerStatus{true, ""});
    EXPECT_EQ(3, task->taskStatus().mRunStatus) << "a new port ends no retry";
    clock.advance(secondsToRetry());
    ASSERT_TRUE(idle());
    EXPECT_EQ(5, task->taskStatus().mRunStatus) << task->taskStatus().mMessage;
    EXPECT_EQ("beta\n", readFile(daemon->modulePath() + "/desk" + path("data") + "/sub/b.txt"));
}

INSTANTIATE_TEST_SUITE_P(Port, CBackupTaskDaemonBackTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "SamePort" : "NewPort";
                         });

TEST_F(CBackupTaskRunTest, AConnectionChangeEndsAWaitingRetry) {
    ready(1);  // nothing listens on port 1
    task->startBackup();
    ASSERT_TRUE(loopUntil([&] { return task->taskStatus().mRunStatus == 3; }));
    task->setConnStatus(false, false, "", "");
    ASSERT_TRUE(idle());
    EXPECT_EQ(8, task->taskStatus().mRunStatus);
    EXPECT_EQ("Not connected to service", task->backupTask().mDisableReason);
}

}  // namespace
