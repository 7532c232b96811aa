// zovractl's backup run and selection commands run as a child against the
// fake agent: the requests, how the run the command started is told apart
// from earlier ones by the end in the agent's record of the last ended run, the
// progress line on standard error (on a terminal and into a pipe), the
// result on standard output or standard error, and the exit status.
#include "cli/FollowPacing.h"
#include "db/DataSet.h"
#include "tests/cli/ZovractlRunner.h"
#include "tests/support/FakeAgent.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace {

using Items = std::map<std::string, std::string>;

const char* const kAgent = "/status/agent/";
const char* const kReport = "/status/uiStatusReport";
const char* const kBackupStatus = "/proc/backup/backupStatus";
const char* const kSelection = "/config/backup/local";
const char* const kTaskId = "/status/sync/backupTaskId";

FakeAgentAnswer report(const Items& items) {
    DataSet ds(DataSet::OBJ);
    for (const auto& [name, value] : items) ds.set(name.c_str(), DataSet(value.c_str()));
    return {200, DataSet::toXML(ds)};
}

std::string val(const std::string& id, const std::string& value) {
    return "<att id=\"" + id + "\"><val>" + value + "</val></att>";
}

std::string obj(const std::string& id, const std::string& inner) {
    return "<att id=\"" + id + "\"><obj>" + inner + "</obj></att>";
}

// The record the agent keeps of the last run that ended.
struct LastRun {
    std::string started;
    std::string ended;
    std::string result;
    std::string rc;
};

const LastRun kEarlier = {"2026-12-16T10:00:00", "2026-12-16T10:00:09", "Completed successfully", "success"};
const LastRun kNewDone = {"2026-12-16T11:00:00", "2026-12-16T11:00:04", "Completed successfully", "success"};
const LastRun kNone = {"", "", "", ""};
const LastRun kNewFailed = {"2026-12-16T11:00:00", "2026-12-16T11:00:04", "Connection to the portal lost", "failure"};
// What the agent writes over kEarlier without a run ending: a later word
// on the same run, an older run's record from the portal's copy of the
// history, a start it refused.
const LastRun kEarlierRewritten = {kEarlier.started, kEarlier.ended, "Completed with warnings", "warning"};
const LastRun kOlder = {"2026-12-15T10:00:00", "2026-12-15T10:00:09", "Completed successfully", "success"};
const LastRun kRefused = {kEarlier.started, kEarlier.ended, "No backup folder exists for this device", "failure"};
const LastRun kNeverRun = {"", "", "Not connected to portal", "failure"};
const LastRun kNeverRunRefused = {"", "", "Folder encrypted", "failure"};
// kNeverRun's text cleared once the link is up, its code left.
const LastRun kNeverRunCleared = {"", "", "", "failure"};

// The portal's copy of kEarlier, put in place when the folder is attached
// again: its start is when the run's snapshot opened, a second later.
const LastRun kEarlierFromPortal = {"2026-12-16T10:00:01", kEarlier.ended, kEarlier.result, kEarlier.rc};

// The agent's clock as its backup status reports it.
std::string agentClock(const std::string& localTime) { return obj("deviceTime", val("LocalTime", localTime)); }

// The agent's backup status: a backup progress when status is given.
FakeAgentAnswer backupStatus(const LastRun& last, const std::string& status = "", const std::string& progress = "",
                             const std::string& extra = "",
                             const std::string& service = val("id", "OK") + val("desc", "OK")) {
    std::string body = "<obj>";
    body += obj("serviceStatus", service);
    body += obj("backupHistory", obj("syncLastStatus", val("lastSyncResult", last.result) + val("lastSyncRC", last.rc) +
                                                           val("lastStartedSync", last.started) +
                                                           val("lastEndedSync", last.ended)));
    if (!status.empty()) body += obj("backupProgress", val("status", status) + progress);
    return {200, body + extra + "</obj>"};
}

std::string lastStatus(const LastRun& last) {
    return obj("syncLastStatus", val("lastSyncResult", last.result) + val("lastSyncRC", last.rc) +
                                     val("lastStartedSync", last.started) + val("lastEndedSync", last.ended));
}

// The backup status while a restore is asked for: the last restore's record
// when given (the agent shows a recent one only), a restore progress when
// status is given, and a backup running when backup is.
FakeAgentAnswer restoreStatus(const LastRun* last, const std::string& status = "", const std::string& progress = "",
                              bool backup = false) {
    std::string extra;
    if (last) extra += obj("restoreHistory", lastStatus(*last));
    if (!status.empty()) extra += obj("restoreProgress", val("status", status) + progress);
    return backupStatus(kEarlier, backup ? "running" : "", "", extra);
}

FakeAgentAnswer running(const LastRun& last, const std::string& text) {
    return backupStatus(last, "running", obj("progress", val("progstring", text)));
}

// An upload in progress: percent done, and bytes done of the bytes to send.
FakeAgentAnswer uploading(const LastRun& last, const char* percent, const char* done, const char* total) {
    return backupStatus(last, "running",
                        val("percentage", percent) +
                            obj("progress", val("progstring", "Uploading") + val("transferredSize", done) +
                                                val("changedSize", total)));
}

std::string commandName(const FakeAgentRequest& request) {
    return DataSet::fromXML(request.body).get("name").value();
}

// The selection form of a path.
std::string selection(const std::string& path) {
    std::string form = "root" + path;
    for (char& c : form)
        if (c == '/') c = '\\';
    return form;
}

std::vector<std::string> texts(const DataSet& list) {
    std::vector<std::string> values;
    for (auto it = list.begin(); !it.atEnd(); ++it) values.push_back((*it).value());
    return values;
}

class ZovractlBackupTest : public ::testing::Test {
protected:
    ZovractlBackupTest() {
        agent.script(3, kAgent, {{200, ""}});
        agent.script(3, kReport, {report({{"serverType", "portal"}})}, "statusReport");
        agent.script(0, kTaskId, {{200, "<val>3</val>"}});
        agent.script(3, kSelection,
                     {{200, "<obj>" + val("status", "OK") + val("alert", "") + "</obj>"}});
    }
    ZovractlResult run(const std::vector<std::string>& args) {
        return runZovractl(args, agent.socketPath(), "", mTemp.path());
    }
    std::vector<FakeAgentRequest> sent(const std::string& path) {
        std::vector<FakeAgentRequest> found;
        for (const auto& request : agent.requests())
            if (request.path == path) found.push_back(request);
        return found;
    }
    // The status reads from the request numbered first on.
    std::vector<FakeAgentRequest> statusReads(size_t first) {
        std::vector<FakeAgentRequest> found;
        const auto all = agent.requests();
        for (size_t i = first; i < all.size(); ++i)
            if (all[i].path == kBackupStatus) found.push_back(all[i]);
        return found;
    }
    // The run's polls from the request numbered first on: the read before
    // the request, the first poll at once, then no poll closer to the one
    // before than the shortest pause, all on one connection.
    void expectSpacedPolls(size_t first) {
        const auto found = statusReads(first);
        for (size_t i = 2; i < found.size(); ++i) {
            EXPECT_GE(found[i].recorded - found[i - 1].recorded, kShortestPause) << i;
            EXPECT_EQ(found[0].connection, found[i].connection);
        }
    }
    // Half the shortest pause: the fake's record times lag its loop.
    static constexpr std::chrono::milliseconds kShortestPause{FollowPacing::kFirstPauseMs / 2};

    TempDir mTemp;
    FakeAgent agent{mTemp / "api"};
};

// In the background the command checks the state once, as in the
// foreground, sends the request and ends without following the run.
TEST_F(ZovractlBackupTest, BackgroundSendsTheCommandAndDoesNotFollow) {
    agent.script(0, kBackupStatus, {running(kEarlier, "Uploading")});
    const struct {
        std::vector<std::string> args;
        std::string command;
        std::string out;
    } cases[] = {
        {{"backup-start", "--background"}, "startBackup", "backup-start file-level backup in background\n"},
        {{"Cancel", "--background"}, "stopBackup", "Cancel file-level backup in background\n"},
        {{"backup-stop", "--background"}, "stopBackup", "backup-stop file-level backup in background\n"},
        {{"backup-suspend", "--background"}, "suspendBackup", "backup-suspend file-level backup in background\n"},
    };
    for (const auto& c : cases) {
        const ZovractlResult result = run(c.args);
        EXPECT_EQ(c.out, result.out);
        EXPECT_EQ("", result.err);
        EXPECT_EQ(0, result.exit);
        const FakeAgentRequest request = agent.requests().back();
        EXPECT_EQ(kAgent, request.path);
        EXPECT_EQ(3, request.method);
        EXPECT_EQ(c.command, commandName(request));
    }
    EXPECT_EQ(4u, sent(kAgent).size());
    EXPECT_EQ(3u, sent(kBackupStatus).size());
    EXPECT_EQ(4u, sent(kReport).size());
}

TEST_F(ZovractlBackupTest, SuspendCommandsSendTheirFlag) {
    for (const auto& [word, flag] : std::map<std::string, std::string>{{"backup-suspend", "true"},
                                                                       {"backup-unsuspend", "false"}}) {
        run({word, "--background"});
        EXPECT_EQ(flag, DataSet::fromXML(agent.requests().back().body).get("param/suspend").value()) << word;
    }
}

// The agent's record of the last ended run tells the run the command
// started from the one before by its start: the earlier run's result is
// never taken for it, and the command's status is its run's.
TEST_F(ZovractlBackupTest, StartReportsTheEndOfItsOwnRun) {
    const struct {
        const char* name;
        std::vector<FakeAgentAnswer> status;  // the first is read before the start
        std::string out;
        std::string err;
        int exit;
    } cases[] = {
        {"completed",
         {backupStatus(kEarlier), running(kEarlier, "Scanning"), running(kEarlier, "Scanning"),
          uploading(kEarlier, "42", "1048576", "3145728"), backupStatus(kNewDone)},
         "Completed successfully\n", "Scanning...\nUploading... 42% (1.00MB of 3.00MB)\n", 0},
        // Byte figures are rounded, in the unit the rounded figure fits.
        {"completed, figures rounded",
         {backupStatus(kEarlier), uploading(kEarlier, "0", "1348469", "1048575999"), backupStatus(kNewDone)},
         "Completed successfully\n", "Uploading... 0% (1.29MB of 0.98GB)\n", 0},
        {"failed",
         {backupStatus(kEarlier), running(kEarlier, "Uploading"), backupStatus(kNewFailed)},
         "", "Uploading...\nBackup failed: Connection to the portal lost\n", 4},
        {"ended before the first poll", {backupStatus(kEarlier), backupStatus(kNewDone)}, "Completed successfully\n", "", 0},
        // A change of the settings empties the agent's history: no run ended there.
        {"history emptied",
         {backupStatus(kEarlier), backupStatus(kNone), running(kNone, "Scanning"), backupStatus(kNewDone)},
         "Completed successfully\n", "Scanning...\n", 0},
        // The run is told by its end: a record rewritten, or an older one
        // put back, is not its end.
        {"same run's record rewritten",
         {backupStatus(kEarlier), backupStatus(kEarlierRewritten), running(kEarlierRewritten, "Uploading"),
          backupStatus(kNewFailed)},
         "", "Uploading...\nBackup failed: Connection to the portal lost\n", 4},
        {"older record put back",
         {backupStatus(kEarlier), backupStatus(kOlder), running(kOlder, "Uploading"), backupStatus(kNewDone)},
         "Completed successfully\n", "Uploading...\n", 0},
        {"the portal's copy of the earlier run put back while it runs",
         {backupStatus(kEarlier), running(kEarlierFromPortal, "Uploading"), backupStatus(kNewDone)},
         "Completed successfully\n", "Uploading...\n", 0},
        {"refused", {backupStatus(kEarlier), backupStatus(kRefused)}, "",
         "Backup failed: No backup folder exists for this device\n", 4},
        {"refused before any run", {backupStatus(kNeverRun), backupStatus(kNeverRunRefused)}, "",
         "Backup failed: Folder encrypted\n", 4},
        {"first record cleared as the link comes up",
         {backupStatus(kNeverRun), backupStatus(kNeverRunCleared), running(kNeverRunCleared, "Scanning"),
          backupStatus(kNewDone)},
         "Completed successfully\n", "Scanning...\n", 0},
        {"never started", {backupStatus(kEarlier)}, "", "The backup did not start\n", 4},
        {"never started, service not working",
         {backupStatus(kEarlier, "", "", "",
                       val("id", "NoFolder") + val("desc", "No backup folder exists for this device"))},
         "", "The backup did not start: No backup folder exists for this device\n", 4},
    };
    for (const auto& c : cases) {
        agent.script(0, kBackupStatus, c.status);
        const size_t before = agent.requests().size();
        const ZovractlResult result = run({"backup-start"});
        EXPECT_EQ(c.out, result.out) << c.name;
        EXPECT_EQ(c.err, result.err) << c.name;
        EXPECT_EQ(c.exit, result.exit) << c.name;
        const auto requests = agent.requests();
        ASSERT_GT(requests.size(), before + 2) << c.name;
        EXPECT_EQ(kReport, requests[before].path) << c.name;
        EXPECT_EQ(kBackupStatus, requests[before + 1].path) << c.name;
        size_t starts = 0;
        for (size_t i = before + 2; i < requests.size(); ++i)
            if (requests[i].path == kAgent) {
                EXPECT_EQ("startBackup", commandName(requests[i])) << c.name;
                ++starts;
            }
        EXPECT_EQ(1u, starts) << c.name << ": the start is sent once";
        expectSpacedPolls(before);
    }
}

// Runs within one second leave the same record (its times have whole
// seconds): the start is sent only once the agent's clock has passed the
// end of every record read, so that its run's record ends later.
TEST_F(ZovractlBackupTest, StartWaitsForTheAgentsClockToPassTheLastEnd) {
    const LastRun quick = {"2026-12-16T10:00:09", "2026-12-16T10:00:09", "Completed successfully", "success"};
    const LastRun quickAgain = {"2026-12-16T10:00:10", "2026-12-16T10:00:10", "Completed with warnings", "warning"};
    const LastRun restored = {"2026-12-16T10:30:00", "2026-12-16T10:30:05", "Completed successfully", "success"};
    const std::string restoreRecord = obj("restoreHistory", lastStatus(restored));
    const struct {
        const char* name;
        std::vector<FakeAgentAnswer> status;  // the reads before the start, then the run's polls
        size_t readsBeforeStart;
        std::string out;
    } cases[] = {
        {"asked in the second the last backup ended",
         {backupStatus(quick, "", "", agentClock(quick.ended)),
          backupStatus(quick, "", "", agentClock(quickAgain.ended)), backupStatus(quickAgain)},
         2, "Completed with warnings\n"},
        {"asked in the second the last restore ended",
         {backupStatus(kEarlier, "", "", restoreRecord + agentClock(restored.ended)),
          backupStatus(kEarlier, "", "", restoreRecord + agentClock("2026-12-16T10:30:06")), backupStatus(kNewDone)},
         2, "Completed successfully\n"},
        {"asked later", {backupStatus(quick, "", "", agentClock(quickAgain.ended)), backupStatus(quickAgain)}, 1,
         "Completed with warnings\n"},
    };
    for (const auto& c : cases) {
        agent.script(0, kBackupStatus, c.status);
        const size_t before = agent.requests().size();
        const ZovractlResult result = run({"backup-start"});
        EXPECT_EQ(c.out, result.out) << c.name << ": " << result.err;
        EXPECT_EQ(0, result.exit) << c.name;
        const auto requests = agent.requests();
        std::vector<std::chrono::steady_clock::time_point> reads;
        size_t starts = 0;
        for (size_t i = before; i < requests.size() && starts == 0; ++i) {
            if (requests[i].path == kBackupStatus) reads.push_back(requests[i].recorded);
            if (requests[i].path == kAgent) ++starts;
        }
        EXPECT_EQ(1u, starts) << c.name;
        EXPECT_EQ(c.readsBeforeStart, reads.size()) << c.name;
        for (size_t i = 1; i < reads.size(); ++i)
            EXPECT_GE(reads[i] - reads[i - 1], kShortestPause) << c.name << ": read " << i;
    }
}

// A clock set back would hold the start for as long as it stays behind:
// the command waits two seconds at most, and still does not take the record
// read before for the run's end.
TEST_F(ZovractlBackupTest, StartWaitsTwoSecondsAtMostForAClockSetBack) {
    agent.script(0, kBackupStatus, {backupStatus(kEarlier, "", "", agentClock("2026-12-16T09:00:00"))});
    const ZovractlResult result = run({"backup-start"});
    EXPECT_EQ("", result.out);
    EXPECT_EQ("The backup did not start\n", result.err);
    EXPECT_EQ(4, result.exit);
    const auto requests = agent.requests();
    std::vector<std::chrono::steady_clock::time_point> reads;
    for (size_t i = 0; i < requests.size() && requests[i].path != kAgent; ++i)
        if (requests[i].path == kBackupStatus) reads.push_back(requests[i].recorded);
    EXPECT_EQ(1u, sent(kAgent).size());
    ASSERT_GE(reads.size(), 2u);
    // From the report read before them, the reads' wait begins after it.
    EXPECT_GE(reads.back() - sent(kReport).front().recorded, std::chrono::milliseconds(1900));
}

// A run that lasts is polled soon at first, then once a second: the polls
// of a long one cost the agent no more than the old fixed pace did.
TEST_F(ZovractlBackupTest, PollsOfALongRunSlowToOneASecond) {
    std::vector<FakeAgentAnswer> status{backupStatus(kEarlier)};
    for (int i = 0; i < 12; ++i) status.push_back(running(kEarlier, "Uploading"));
    status.push_back(backupStatus(kNewDone));
    agent.script(0, kBackupStatus, status);
    const ZovractlResult result = run({"backup-start"});
    EXPECT_EQ("Completed successfully\n", result.out);
    EXPECT_EQ(0, result.exit) << result.err;
    const auto polls = statusReads(0);
    ASSERT_EQ(status.size(), polls.size());
    for (size_t i = polls.size() - 3; i < polls.size(); ++i)
        EXPECT_GE(polls[i].recorded - polls[i - 1].recorded, std::chrono::milliseconds(900)) << i;
}

// Before anything is selected the agent has no backup task, and for a
// moment after the selection changed it has none yet: a start then would
// be lost, so the command waits for the task.
TEST_F(ZovractlBackupTest, StartWaitsForTheBackupTask) {
    agent.script(0, kBackupStatus, {backupStatus(kEarlier), backupStatus(kNewDone)});
    agent.script(0, kTaskId, {{200, "<val/>"}, {200, "<val/>"}, {200, "<val>3</val>"}});
    const ZovractlResult late = run({"backup-start"});
    EXPECT_EQ("Completed successfully\n", late.out);
    EXPECT_EQ(0, late.exit) << late.err;
    EXPECT_EQ(3u, sent(kTaskId).size());

    agent.script(0, kTaskId, {{200, "<val/>"}});
    const ZovractlResult none = run({"backup-start"});
    EXPECT_EQ("", none.out);
    EXPECT_EQ("The backup is not set up: choose what to back up with zovractl backup-add\n", none.err);
    EXPECT_EQ(4, none.exit);
    EXPECT_EQ(1u, sent(kAgent).size());
}

// Out of reach of the portal the agent holds no backup task, even with a
// backup set and a schedule: the start says so at once, in the foreground
// and in the background, and sends nothing.
TEST_F(ZovractlBackupTest, StartWithoutThePortalSaysSo) {
    agent.script(0, kBackupStatus, {backupStatus(kEarlier)});
    agent.script(0, kTaskId, {{200, ""}});
    for (const char* state : {"Disconnected", "Connecting"}) {
        agent.script(3, kReport, {report({{"serverType", "portal"}, {"connected", state}})}, "statusReport");
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"backup-start"}, std::vector<std::string>{"backup-start", "--background"}}) {
            const ZovractlResult result = run(args);
            EXPECT_EQ("", result.out) << state;
            EXPECT_EQ("Backup failed: Cannot start backup (no connection to portal)\n", result.err) << state;
            EXPECT_EQ(4, result.exit) << state;
        }
    }
    EXPECT_EQ(0u, sent(kAgent).size());

    // Connected, the task is there once the agent has set it up.
    agent.script(3, kReport, {report({{"serverType", "portal"}, {"connected", "Connected"}})}, "statusReport");
    agent.script(0, kBackupStatus, {backupStatus(kEarlier), backupStatus(kNewDone)});
    agent.script(0, kTaskId, {{200, "<val/>"}, {200, "<val>3</val>"}});
    const ZovractlResult connected = run({"backup-start"});
    EXPECT_EQ("Completed successfully\n", connected.out) << connected.err;
    EXPECT_EQ(0, connected.exit);
}

// The agent keeps its status report for a second of its clock: one built
// before the run's record was written tells the run before, or the run
// going on. "status" right after backup-start tells the run that ended, as
// backup-start did; a report that never turns holds the command for a
// bounded time only.
TEST_F(ZovractlBackupTest, StatusAfterStartTellsTheRunThatEnded) {
    const Items signedIn = {{"serverType", "portal"}, {"connected", "Connected"}};
    auto with = [&](const char* name, const std::string& value) {
        Items items = signedIn;
        items[name] = value;
        return report(items);
    };
    const struct {
        const char* name;
        LastRun ended;
        std::vector<FakeAgentAnswer> reports;  // the last repeats
        std::string out;
        std::string statusLine;  // empty: not asked
        int exit;
    } cases[] = {
        {"kept from before the first run", kNewDone,
         {report(signedIn), report(signedIn), report(signedIn), with("taskDescription", kNewDone.result)},
         "Completed successfully\n", "Last backup status : Completed successfully\n", 0},
        {"kept while the run went on", kNewFailed,
         {report(signedIn), with("displayMsg", "Uploading 3 of 4 files"), with("displayMsg", "Uploading 3 of 4 files"),
          with("taskDescription", kNewFailed.result)},
         "", "Last backup status : Connection to the portal lost\n", 4},
        {"never turning", kNewDone, {with("taskDescription", "")}, "Completed successfully\n", "", 0},
    };
    for (const auto& c : cases) {
        agent.script(0, kBackupStatus, {backupStatus(kEarlier), backupStatus(c.ended)});
        agent.script(3, kReport, c.reports, "statusReport");
        const ZovractlResult started = run({"backup-start"});
        EXPECT_EQ(c.out, started.out) << c.name << ": " << started.err;
        EXPECT_EQ(c.exit, started.exit) << c.name;
        if (c.statusLine.empty()) continue;
        const ZovractlResult status = run({"status"});
        EXPECT_EQ(0, status.exit) << c.name;
        EXPECT_NE(status.out.find(c.statusLine), std::string::npos) << c.name << ":\n" << status.out;
    }
}

// "command exec /status/sync restorestart" follows the restore it started
// as backup-start follows its backup, the earlier restore's record never
// taken for its end.
TEST_F(ZovractlBackupTest, RestoreStartFollowsItsRestore) {
    const std::string restoring = "Restore snapshot: 5";
    const std::string progress =
        val("percentage", "10") + obj("progress", val("progstring", restoring) + val("transferredSize", "1048576") +
                                                      val("changedSize", "10485760"));
    const struct {
        const char* name;
        FakeAgentAnswer answer;  // to the restorestart
        std::vector<FakeAgentAnswer> status;  // the first is read before the request
        std::string out;
        std::string err;
        int exit;
    } cases[] = {
        {"completed",
         {200, ""},
         {restoreStatus(&kEarlier), restoreStatus(&kEarlier), restoreStatus(&kEarlier, "running", progress),
          restoreStatus(&kNewDone)},
         "Completed successfully\n", restoring + "... 10% (1.00MB of 10.00MB)\n", 0},
        {"failed after waiting for a backup",
         {200, ""},
         {restoreStatus(nullptr), restoreStatus(nullptr, "", "", true), restoreStatus(nullptr, "running", progress),
          restoreStatus(&kNewFailed)},
         "", "Waiting for the backup to end...\n" + restoring + "... 10% (1.00MB of 10.00MB)\n" +
                 "Restore failed: Connection to the portal lost\n",
         4},
        {"never started", {200, ""}, {restoreStatus(&kEarlier)}, "", "The restore did not start\n", 4},
        {"refused",
         {200, "<obj class=\"StartRestoreResult\">" + val("rc", "1") + val("restoreResult", "failed") +
                   val("volume", "data") + "</obj>"},
         {restoreStatus(nullptr)}, "", "Restore failed: The folder `data` does not exist on this device\n", 4},
    };
    for (const auto& c : cases) {
        agent.script(3, "/status/sync", {c.answer}, "restorestart");
        agent.script(0, kBackupStatus, c.status);
        const size_t before = agent.requests().size();
        const ZovractlResult result =
            run({"command", "exec", "/status/sync", "restorestart", "restoreRootFolder", "/root/restored"});
        EXPECT_EQ(c.out, result.out) << c.name;
        EXPECT_EQ(c.err, result.err) << c.name;
        EXPECT_EQ(c.exit, result.exit) << c.name;
        const auto requests = agent.requests();
        ASSERT_GT(requests.size(), before + 1) << c.name;
        EXPECT_EQ(kBackupStatus, requests[before].path) << c.name;
        EXPECT_EQ("/status/sync", requests[before + 1].path) << c.name;
        EXPECT_EQ("restorestart", commandName(requests[before + 1])) << c.name;
        expectSpacedPolls(before);
    }
}

// A restore is asked for on the same terms: not in the second the last
// restore ended, whose record would then not tell the two apart.
TEST_F(ZovractlBackupTest, RestoreStartWaitsForTheAgentsClockToPassTheLastEnd) {
    const LastRun quick = {"2026-12-16T10:00:09", "2026-12-16T10:00:09", "Completed successfully", "success"};
    const LastRun quickAgain = {"2026-12-16T10:00:10", "2026-12-16T10:00:10", "Connection to the portal lost",
                                "failure"};
    const auto withRestore = [](const LastRun& restore, const std::string& clock) {
        return backupStatus(kEarlier, "", "", obj("restoreHistory", lastStatus(restore)) + clock);
    };
    agent.script(3, "/status/sync", {{200, ""}}, "restorestart");
    agent.script(0, kBackupStatus,
                 {withRestore(quick, agentClock(quick.ended)), withRestore(quick, agentClock(quickAgain.ended)),
                  withRestore(quickAgain, "")});
    const ZovractlResult result =
        run({"command", "exec", "/status/sync", "restorestart", "restoreRootFolder", "/root/restored"});
    EXPECT_EQ("", result.out);
    EXPECT_EQ("Restore failed: Connection to the portal lost\n", result.err);
    EXPECT_EQ(4, result.exit);
    size_t reads = 0;
    for (const auto& request : agent.requests()) {
        if (request.path == "/status/sync") break;
        if (request.path == kBackupStatus) ++reads;
    }
    EXPECT_EQ(2u, reads) << "the restore is asked for once the clock has passed the last end";
}

TEST_F(ZovractlBackupTest, ProgressOnATerminal) {
    agent.script(0, kBackupStatus,
                 {backupStatus(kEarlier), running(kEarlier, "Scanning"), running(kEarlier, "Uploading 1 of 3"),
                  running(kEarlier, "Up 2"), backupStatus(kNewDone)});
    const ZovractlResult result = runZovractlOnTerminal({"backup-start"}, agent.socketPath());
    EXPECT_EQ("\rScanning...\rUploading 1 of 3...\rUp 2..." + std::string(12, ' ') + "\r\nCompleted successfully\r\n",
              result.out);
    EXPECT_EQ(0, result.exit);
}

TEST_F(ZovractlBackupTest, StopFollowsTheRunItStopped) {
    const LastRun stopped = {"2026-12-16T11:00:00", "2026-12-16T11:00:04", "Backup was stopped", "failure"};
    agent.script(0, kBackupStatus,
                 {running(kEarlier, "Uploading"), running(kEarlier, "Uploading"), backupStatus(stopped)});
    const ZovractlResult result = run({"cancel"});
    EXPECT_EQ("Backup was stopped\n", result.out);
    EXPECT_EQ("Stopping...\n", result.err);
    EXPECT_EQ(0, result.exit);
    EXPECT_EQ(1u, sent(kAgent).size());
}

TEST_F(ZovractlBackupTest, RefusedBeforeAnythingIsSent) {
    const std::string signInFirst = "Not signed in: sign in with zovractl signin first\n";
    const struct {
        std::vector<std::string> args;
        FakeAgentAnswer report;
        FakeAgentAnswer status;
        std::string err;
    } cases[] = {
        {{"backup-stop"}, report({{"serverType", "portal"}}), backupStatus(kEarlier), "No backup or restore is running\n"},
        {{"backup-start"}, report({{"serverType", "portal"}}), backupStatus(kEarlier, "", "", val("isDisabled", "true")),
         "Failed: Backup is suspended, can't backup-start\n"},
        {{"CANCEL"}, report({{"serverType", "portal"}}),
         backupStatus(kEarlier, "running", "", val("isDisabled", "true")), "Failed: Backup is suspended, can't CANCEL\n"},
        {{"backup-start"}, report({{"serverType", ""}}), backupStatus(kEarlier), signInFirst},
        {{"backup-start", "--background"}, report({{"serverType", ""}}), backupStatus(kEarlier), signInFirst},
        {{"backup-stop", "--background"}, report({{"connected", "NotAttached"}, {"serverType", "portal"}}),
         backupStatus(kEarlier), signInFirst},
        // In the background the agent would take the command and do nothing.
        {{"backup-stop", "--background"}, report({{"serverType", "portal"}}), backupStatus(kEarlier),
         "No backup or restore is running\n"},
        {{"backup-start", "--background"}, report({{"serverType", "portal"}}),
         backupStatus(kEarlier, "", "", val("isDisabled", "true")), "Failed: Backup is suspended, can't backup-start\n"},
        {{"backup-suspend"}, report({{"serverType", ""}}), backupStatus(kEarlier), signInFirst},
        {{"backup-unsuspend", "--background"}, report({{"connected", "NotAttached"}, {"serverType", "portal"}}),
         backupStatus(kEarlier), signInFirst},
    };
    for (const auto& c : cases) {
        agent.script(3, kReport, {c.report}, "statusReport");
        agent.script(0, kBackupStatus, {c.status});
        const ZovractlResult result = run(c.args);
        EXPECT_EQ("", result.out) << c.err;
        EXPECT_EQ(c.err, result.err);
        EXPECT_EQ(4, result.exit) << c.err;
    }
    EXPECT_TRUE(sent(kAgent).empty());
}

TEST_F(ZovractlBackupTest, ApplianceRunsAreNotFollowed) {
    agent.script(3, kReport, {report({{"serverType", "NAS"}})}, "statusReport");
    const ZovractlResult result = run({"backup-start"});
    EXPECT_EQ("", result.out);
    EXPECT_EQ("The agent backs up to a backup appliance: zovractl status shows the run\n", result.err);
    EXPECT_EQ(0, result.exit);
    EXPECT_EQ(1u, sent(kAgent).size());
    EXPECT_TRUE(sent(kBackupStatus).empty());
}

TEST_F(ZovractlBackupTest, AgentGoneMidRun) {
    agent.script(0, kBackupStatus, {backupStatus(kEarlier), running(kEarlier, "Scanning"), {200, "", 0, true}});
    const ZovractlResult result = run({"backup-start"});
    EXPECT_EQ("", result.out);
    EXPECT_EQ("Scanning...\nThe agent at " + agent.socketPath() + " ended the exchange without an answer\n",
              result.err);
    EXPECT_EQ(5, result.exit);
}

// The suspend commands read the report until it shows the change, which
// the agent applies within the second: they end once it shows, and give up
// only after asking again a second after the first poll.
TEST_F(ZovractlBackupTest, SuspendAsksUntilTheChangeShows) {
    const struct {
        std::string word;
        std::vector<std::string> suspended;  // read before the command, then by the polls; the last repeats
        std::string out;
        std::string err;
        int exit;
    } cases[] = {
        {"backup-suspend", {"false", "false", "true"}, "Backup is suspended\n", "", 0},
        {"backup-unsuspend", {"true", "true", "false"}, "Backup is unsuspended\n", "", 0},
        {"backup-suspend", {"false", "false", "false", "true"}, "Backup is suspended\n", "", 0},
        {"backup-suspend", {"false"}, "", "Failed: backup is still unsuspended\n", 4},
    };
    for (const auto& c : cases) {
        const size_t before = sent(kReport).size();
        // The first read finds the device signed in.
        std::vector<FakeAgentAnswer> reports;
        for (const auto& state : c.suspended)
            reports.push_back(report({{"serverType", "portal"}, {"suspended", state}}));
        agent.script(3, kReport, reports, "statusReport");
        const ZovractlResult result = run({c.word});
        EXPECT_EQ(c.out, result.out) << c.word;
        EXPECT_EQ(c.err, result.err) << c.word;
        EXPECT_EQ(c.exit, result.exit) << c.word;
        const auto found = sent(kReport);
        const std::vector<FakeAgentRequest> polls(found.begin() + static_cast<long>(before) + 1, found.end());
        ASSERT_GE(polls.size(), 2u) << c.word;
        if (c.exit == 0) {
            EXPECT_EQ(c.suspended.size() - 1, polls.size()) << c.word << ": the polls end once the change shows";
        } else {
            // The second counts from the agent's answer to the command.
            EXPECT_GE(polls.back().recorded - sent(kAgent).back().recorded, std::chrono::milliseconds(900)) << c.word;
        }
        for (size_t i = 1; i < polls.size(); ++i)
            EXPECT_GE(polls[i].recorded - polls[i - 1].recorded, kShortestPause) << c.word << ": poll " << i;
    }
}

TEST_F(ZovractlBackupTest, WordsAndHelp) {
    const ZovractlResult capital = run({"BACKUP-START"});
    EXPECT_EQ(0u, capital.err.rfind("zovractl: unknown command \"BACKUP-START\"\n\nUsage: zovractl [--version] [--help] "
                                    "<command>",
                                    0))
        << capital.err;
    EXPECT_EQ(1, capital.exit);

    const ZovractlResult help = run({"cancel", "--help"});
    EXPECT_EQ(" backup-stop [--background]\n\nDescription:\n"
              "  backup-stop                              Stop backup process\n"
              "  --background                             Run the command in background\n",
              help.out);
    EXPECT_EQ(0, help.exit);
    EXPECT_TRUE(agent.requests().empty());
}

class ZovractlSelectionTest : public ZovractlBackupTest {
protected:
    ZovractlSelectionTest() {
        std::filesystem::create_directories(mTemp / "Reports/2024");
        mTemp.writeFile("Reports/summary.txt", "x");
        std::filesystem::create_directory_symlink(mTemp / "Reports", mTemp / "link");
    }
    std::string canonical(const std::string& name) { return std::filesystem::canonical(mTemp / name).string(); }
};

TEST_F(ZovractlSelectionTest, SortsFilesAndFolders) {
    const std::string folder = canonical("Reports/2024");
    const std::string file = canonical("Reports/summary.txt");
    const struct {
        std::vector<std::string> args;
        std::string command;
        std::vector<std::string> files;
        std::vector<std::string> folders;
        std::string out;
    } cases[] = {
        {{"backup-add", "-f", "Reports/2024", "-f", "Reports/summary.txt"}, "add", {selection(file)},
         {selection(folder)}, "Added to the backup: " + folder + "\nAdded to the backup: " + file + "\n"},
        {{"backup-add", "-f", "link/summary.txt", "-f", "link/../link/2024", "--background"}, "add",
         {selection(file)}, {selection(folder)},
         "Added to the backup: " + file + "\nAdded to the backup: " + folder + "\n"},
        {{"backup-remove", "-f", mTemp / "Reports/2024"}, "exclude", {}, {selection(folder)},
         "Excluded from the backup: " + folder + "\n"},
        {{"backup-remove", "-f", "./Reports/summary.txt"}, "exclude", {selection(file)}, {},
         "Excluded from the backup: " + file + "\n"},
    };
    for (const auto& c : cases) {
        const ZovractlResult result = run(c.args);
        EXPECT_EQ(c.out, result.out) << result.err;
        EXPECT_EQ("", result.err);
        EXPECT_EQ(0, result.exit);
        const FakeAgentRequest request = agent.requests().back();
        EXPECT_EQ(kSelection, request.path);
        const DataSet body = DataSet::fromXML(request.body);
        EXPECT_EQ(c.command, std::string(body.get("name").value()));
        EXPECT_STREQ("BackupListUpdateParams", body.get("param").getClass());
        EXPECT_TRUE(body.get("param/files").isType(DataSet::LIST));
        EXPECT_TRUE(body.get("param/folders").isType(DataSet::LIST));
        EXPECT_EQ(c.files, texts(body.get("param/files")));
        EXPECT_EQ(c.folders, texts(body.get("param/folders")));
    }
    EXPECT_TRUE(sent(kReport).empty());
}

TEST_F(ZovractlSelectionTest, TheAgentsAnswerDecides) {
    const struct {
        std::string answer;
        std::string out;
        std::string err;
        int exit;
    } cases[] = {
        {"<obj>" + val("status", "FAIL") + val("alert", "The backup server is unknown") + "</obj>", "",
         "Failed: The backup server is unknown\n", 4},
        {"", "", "Failed: the agent did not change the selection\n", 4},
        {"<obj>" + val("status", "OK") + val("alert", "Only files matching the backup settings (x) will be synchronized.") +
             "</obj>",
         "Added to the backup: " + canonical("Reports") + "\n",
         "Only files matching the backup settings (x) will be synchronized.\n", 0},
    };
    for (const auto& c : cases) {
        agent.script(3, kSelection, {{200, c.answer}});
        const ZovractlResult result = run({"backup-add", "-f", "Reports"});
        EXPECT_EQ(c.out, result.out);
        EXPECT_EQ(c.err, result.err);
        EXPECT_EQ(c.exit, result.exit);
    }

    // Before a sign-in the agent has no selection: the reason is that.
    agent.script(3, kReport, {report({{"serverType", ""}})}, "statusReport");
    agent.script(3, kSelection, {{200, "<obj>" + val("status", "FAIL") + val("alert", "Could not find root set") + "</obj>"}});
    const ZovractlResult signedOut = run({"backup-remove", "-f", "Reports"});
    EXPECT_EQ("", signedOut.out);
    EXPECT_EQ("Not signed in: sign in with zovractl signin first\n", signedOut.err);
    EXPECT_EQ(4, signedOut.exit);
}

TEST_F(ZovractlSelectionTest, RejectsMissingPathsAndTooMany) {
    const ZovractlResult missing = run({"backup-add", "-f", "Reports", "-f", "gone", "-f", "also-gone"});
    EXPECT_EQ("", missing.out);
    EXPECT_EQ(0u, missing.err.rfind("Wrong path gone passed to -f option\n\nUsage: zovractl backup-add -f PATH", 0))
        << missing.err;
    EXPECT_EQ(1, missing.exit);

    std::vector<std::string> many{"backup-remove"};
    for (int i = 0; i < 101; ++i) many.insert(many.end(), {"-f", "Reports"});
    const ZovractlResult tooMany = run(many);
    EXPECT_EQ(0u, tooMany.err.rfind("zovractl: excess option -f Reports", 0)) << tooMany.err;
    EXPECT_EQ(1, tooMany.exit);

    const ZovractlResult capital = run({"BACKUP-ADD", "-f", "Reports"});
    EXPECT_EQ(1, capital.exit);
    EXPECT_TRUE(agent.requests().empty());

    many.pop_back();
    many.back() = "--background";
    const ZovractlResult hundred = run(many);
    EXPECT_EQ(0, hundred.exit) << hundred.err;
}

}  // namespace
