// zovra-agent backing up to a NAS, end to end: attached to the test portal's
// NAS role, its rsync children reach an rsync daemon on loopback (the port
// the NAS gives in "setRemote"); the selection is made over the local socket
// ("add"/"exclude", or zovractl's backup-add/backup-remove), runs start by
// command or schedule, the NAS hears their start and end, and a restore
// brings a backed-up folder back into another folder.
#include "tests/agent/NasAgentFixture.h"
#include "tests/cli/ZovractlRunner.h"
#include "common/tBaseTimeDate.h"
#include "tests/support/RsyncDaemon.h"
#include "tests/support/SourceTree.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>

namespace {

using agenttest::apiGet;
using agenttest::eventually;
using agenttest::shell;
using datasettest::text;

DataSet xml(const std::string& text) { return DataSet::fromXML(text); }

// A folder path in the rules' form: names below the tree root, split by "\".
std::string rulePath(const std::string& path) {
    std::string out = path.substr(1);
    for (char& c : out)
        if (c == '/') c = '\\';
    return out;
}

class LocalBackupAgentTest : public NasAgentFixture {
protected:
    void SetUp() override {
        for (const char* dir : {"bin", "run", "daemon", "home", "home/docs", "home/docs/keep", "home/docs/skip",
                                "home/other", "restored"})
            ASSERT_EQ(0, mkdir((temp / dir).c_str(), 0755)) << dir;
        std::ofstream(temp / "home/docs/a.txt") << "alpha\n";
        std::ofstream(temp / "home/docs/keep/b.txt") << "beta\n";
        std::ofstream(temp / "home/docs/skip/c.txt") << "gamma\n";
        std::ofstream(temp / "home/other/d.txt") << "delta\n";
        ASSERT_EQ(0, symlink(builtPath(ZOVRA_RSYNC_SHIM).c_str(), (temp / "bin/rsync.zovra").c_str()));
        daemon = std::make_unique<RsyncDaemon>(temp / "daemon");
        ASSERT_NO_FATAL_FAILURE(startNasAgent({{"ZOVRA_RSYNC_DIR", temp / "bin"},
                                               {"ZOVRA_RUNDIR", temp / "run"},
                                               {"ZOVRA_EXCLUDE_RULE_FILE", temp / "run/ExcludeRule.txt"},
                                               {"ZOVRA_RSYNC_LOG_FILE", temp / "rsync_log_file.txt"},
                                               {"ZOVRA_RSYNC_DAEMON_LOG", temp / "rsync.log"}}));
        sPortal->nasRole("nas", {{"attach", JsonValue::Object{{"nasName", "NAS One"},
                                                             {"agentId", "agent-7"},
                                                             {"sharedSecret", "nas-secret"},
                                                             {"newAttachment", false}}},
                                 {"login", loginAnswer()},
                                 {"clientscmd", clientsCommands()}});
        ASSERT_EQ("completed", text(attachServer("nas.test", "gina", "pw"), "status"));
        ASSERT_TRUE(attachedToNas()) << agent->output();
        // The NAS configures an empty selection before the user picks.
        ASSERT_EQ(200, agenttest::apiPut(client, "/config/backup/local",
                                         "<obj class=\"LocalBackupPolicy\"><att id=\"includeSets\"><list>"
                                         "<obj class=\"IncludeSet\"><att id=\"name\"><val>Folders</val></att>"
                                         "<att id=\"directoryTree\"><obj class=\"DirEntry\"><att id=\"name\">"
                                         "<val>root</val></att><att id=\"isIncluded\"><val>false</val></att>"
                                         "</obj></att></obj></list></att></obj>"));
    }
    void TearDown() override {
        NasAgentFixture::TearDown();
        daemon.reset();
    }

    virtual JsonValue loginAnswer() { return "accept_body"; }
    virtual JsonValue clientsCommands() { return JsonValue::Object{}; }

    // "setRemote" as the NAS sends it: the daemon's module, plain rsync.
    void setRemote(const std::string& extra = "", const std::string& share = "backup",
                   const std::string& password = "secret") {
        const DataSet param = xml(
            "<obj><att id=\"persistent\"><obj class=\"RemoteBackupSettings\">"
            "<att id=\"share\"><val>" + share + "</val></att><att id=\"subdir\"><val>desk</val></att>"
            "<att id=\"user\"><val>backup</val></att><att id=\"port\"><val>" +
            std::to_string(daemon->port()) +
            "</val></att><att id=\"enabled\"><val>true</val></att><att id=\"filesEnabled\"><val>true</val></att>"
            "<att id=\"secureConnection\"><val>never</val></att>" +
            extra +
            "</obj></att><att id=\"nonPersistent\"><obj><att id=\"password\"><val>" + password +
            "</val></att></obj></att>"
            "</obj>");
        command("/config/backup", "setRemote", param);
    }
    DataSet select(const char* method, const std::vector<std::string>& folders) {
        DataSet param(DataSet::OBJ);
        param.setAttribute("files", DataSet(DataSet::LIST));
        DataSet list(DataSet::LIST);
        for (const std::string& folder : folders) list.add(DataSet(rulePath(folder).c_str()));
        param.setAttribute("folders", list);
        return command("/config/backup/local", method, param);
    }
    DataSet tree() { return apiGet(client, "/config/backup/local/includeSets/Folders/directoryTree"); }

    // The task's status in "/proc/tasksStatus" ("wyx" the backup, "wyxr"
    // the restore) once it has ended.
    std::string ended(const char* task) {
        std::string status;
        EXPECT_TRUE(eventually([&] {
            status = text(apiGet(client, "/proc/tasksStatus"), (std::string(task) + "/status").c_str());
            return status == "completed" || status == "failed" || status == "completed with warnings" ||
                   status == "stopped";
        })) << status << "\n" << agent->output();
        if (status != "completed")
            ADD_FAILURE() << DataSet::toXML(apiGet(client, "/proc/tasksStatus")) << "\n"
                          << agent->output() << agenttest::slurp(temp / "rsync.log");
        return status;
    }
    // The NAS's log of the local backup's commands, names in order.
    std::vector<std::string> clientCommands(int since) {
        std::vector<std::string> names;
        for (const JsonValue& entry : sPortal->log({{"kind", "clientscmd"}}, since))
            names.push_back(entry["name"].asString());
        return names;
    }
    // Event-log codes of the local backup runs, in order.
    std::string runEvents() {
        return shell("sqlite3 \"$(find '" + temp.path() +
                     "' -name logs.db | head -1)\" \"select group_concat(code, ' ') from logs where code in "
                     "(50011, 50013)\" 2>&1");
    }
    std::string copyOf(const std::string& path) { return daemon->modulePath() + "/desk" + path; }
    static bool same(const std::string& a, const std::string& b) {
        return shell("diff -r '" + a + "' '" + b + "' >/dev/null 2>&1 && echo same") == "same\n";
    }

    std::unique_ptr<RsyncDaemon> daemon;
};

TEST_F(LocalBackupAgentTest, ABackupStartedAtTheAgentCopiesExactlyTheSelection) {
    const std::string docs = temp / "home/docs";
    ASSERT_EQ("OK", text(select("add", {docs}), "status"));
    ASSERT_EQ("OK", text(select("exclude", {docs + "/skip"}), "status"));
    std::ofstream(temp / "data/pre-backup.sh") << "touch '" << temp / "pre-ran" << "'\n";
    ASSERT_EQ(0, chmod((temp / "data/pre-backup.sh").c_str(), 0700));
    setRemote();
    const int since = sPortal->mark();
    command("/status/agent", "startBackup", DataSet(DataSet::OBJ));
    ASSERT_EQ("completed", ended("wyx"));
    EXPECT_EQ(0, access((temp / "pre-ran").c_str(), F_OK)) << "the pre-backup script ran";
    EXPECT_EQ("alpha\n", agenttest::slurp(copyOf(docs + "/a.txt")));
    EXPECT_EQ("beta\n", agenttest::slurp(copyOf(docs + "/keep/b.txt")));
    EXPECT_NE(0, access(copyOf(docs + "/skip").c_str(), F_OK));
    EXPECT_NE(0, access(copyOf(temp / "home/other").c_str(), F_OK));
    EXPECT_TRUE(eventually([&] { return clientCommands(since).size() >= 2; }));
    EXPECT_EQ((std::vector<std::string>{"markStart", "markEnd"}), clientCommands(since));
    EXPECT_NE("<null>", text(apiGet(client, "/config/backup/persStatus"), "lastSuccessfulRun"));
    std::string events;
    EXPECT_TRUE(eventually([&] { return (events = runEvents()) == "50013 50011\n"; })) << events;
}

TEST_F(LocalBackupAgentTest, AScheduledRunStartsWithoutACommand) {
    const std::string docs = temp / "home/docs";
    ASSERT_EQ("OK", text(select("add", {docs}), "status"));
    // A window around now, ended by its end: the scheduler starts the run at
    // once.
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char start[16], end[16];
    snprintf(start, sizeof start, "%02d:00:00", (local.tm_hour + 23) % 24);
    snprintf(end, sizeof end, "%02d:00:00", (local.tm_hour + 2) % 24);
    const int since = sPortal->mark();
    setRemote(std::string("<att id=\"schedule\"><obj class=\"Schedule\"><att id=\"mode\"><val>window</val></att>"
                          "<att id=\"window\"><obj class=\"WindowSchedule\"><att id=\"start\"><val>") +
              start + "</val></att><att id=\"end\"><val>" + end +
              "</val></att><att id=\"termOnEnd\"><val>true</val></att></obj></att></obj></att>");
    ASSERT_EQ("completed", ended("wyx"));
    EXPECT_EQ("beta\n", agenttest::slurp(copyOf(docs + "/keep/b.txt")));
    EXPECT_TRUE(eventually([&] { return clientCommands(since).size() >= 2; }));
    EXPECT_EQ((std::vector<std::string>{"markStart", "markEnd"}), clientCommands(since));
}

TEST_F(LocalBackupAgentTest, ARestoreBringsAFolderBackIntoAnotherFolder) {
    const std::string docs = temp / "home/docs";
    ASSERT_EQ("OK", text(select("add", {docs}), "status"));
    setRemote();
    command("/config/backup", "start", DataSet(DataSet::OBJ));
    ASSERT_EQ("completed", ended("wyx"));

    // The restore tree names the backed-up folder below the repository (a
    // folder node has children, null when none are listed).
    DataSet node(DataSet::OBJ, "DirEntry");
    node.setAttribute("name", DataSet("docs"));
    node.setAttribute("isIncluded", DataSet(true));
    node.setAttribute("children", DataSet::NullDataSet);
    std::vector<std::string> names;
    {
        std::string rest = docs.substr(1);
        for (size_t at; (at = rest.find('/')) != std::string::npos; rest = rest.substr(at + 1))
            names.push_back(rest.substr(0, at));
    }
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        DataSet parent(DataSet::OBJ, "DirEntry");
        parent.setAttribute("name", DataSet(it->c_str()));
        parent.setAttribute("isIncluded", DataSet(false));
        DataSet children(DataSet::LIST, "name", nullptr, true);
        children.add(node);
        parent.setAttribute("children", children);
        node = parent;
    }
    DataSet root(DataSet::OBJ, "DirEntry");
    root.setAttribute("name", DataSet("root"));
    root.setAttribute("isIncluded", DataSet(false));
    DataSet top(DataSet::LIST, "name", nullptr, true);
    top.add(node);
    root.setAttribute("children", top);
    DataSet param(DataSet::OBJ);
    param.setAttribute("directoryTree", root);
    param.setAttribute("pathToRepository", DataSet("/backup/desk"));
    param.setAttribute("restoreRootFolder", DataSet(("/root" + temp / "restored").c_str()));
    command("/config/backup", "startRestore", param);
    ASSERT_EQ("completed", ended("wyxr"));
    EXPECT_TRUE(same(docs, temp / "restored" + docs)) << shell("find '" + temp / "restored" + "'");
}

TEST_F(LocalBackupAgentTest, TheSelectionViewsAreListedOverTheSocket) {
    const std::string home = temp / "home";
    DataSet param(DataSet::OBJ);
    param.setAttribute("path", DataSet(("/root/root" + home).c_str()));
    const DataSet level = command("/config/backup", "backupFolders", param);
    std::vector<std::string> names;
    for (DataSet::Iterator it = level.begin(); !it.atEnd(); ++it) names.push_back(text(*it, "name"));
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"docs", "other"}), names) << DataSet::toXML(level);

    param.setAttribute("path", DataSet(home.c_str()));
    const DataSet plain = command("/config/backup", "listFolders", param);
    EXPECT_EQ("folder", text(plain.get(0), "type")) << DataSet::toXML(plain);
    EXPECT_EQ("folder", text(plain.get(1), "type")) << DataSet::toXML(plain);
    param.setAttribute("path", DataSet("/root"));
    const DataSet sets = command("/config/backup", "listBackupFolders", param);
    EXPECT_EQ("root", text(sets.get(0), "name")) << DataSet::toXML(sets);
}

// zovractl's selection commands change the selection as "add" and
// "exclude" do, and the next run follows it.
TEST_F(LocalBackupAgentTest, ZovractlBackupAddAndRemoveChangeTheSelection) {
    const std::string docs = temp / "home/docs";
    const ZovractlResult added = runZovractl({"backup-add", "-f", docs, "--background"}, agent->socketPath());
    ASSERT_EQ(0, added.exit) << added.out << added.err;
    const ZovractlResult removed =
        runZovractl({"backup-remove", "-f", docs + "/skip", "--background"}, agent->socketPath());
    ASSERT_EQ(0, removed.exit) << removed.out << removed.err;
    setRemote();
    command("/config/backup", "start", DataSet(DataSet::OBJ));
    ASSERT_EQ("completed", ended("wyx"));
    EXPECT_EQ("beta\n", agenttest::slurp(copyOf(docs + "/keep/b.txt")));
    EXPECT_NE(0, access(copyOf(docs + "/skip").c_str(), F_OK));
    EXPECT_NE(0, access(copyOf(temp / "home/other").c_str(), F_OK));
}

// A NAS from 2.5.20.0 on is asked once per attachment for the tasks'
// persistent status (its times in the NAS's clock, an hour behind).
class LocalBackupPersStatusTest : public LocalBackupAgentTest {
protected:
    JsonValue loginAnswer() override {
        return JsonValue::Object{{"server", JsonValue::Object{{"name", "nas.test"}, {"version", "2.5.20.0"}}}};
    }
    JsonValue clientsCommands() override {
        const long nasNow = static_cast<long>(time(nullptr)) - 3600;
        JsonValue::Object wyx{{"name", "wyx"},
                              {"status", "completed"},
                              {"endTime", tDateTime(nasNow - 600).strVal().c_str()}};
        return JsonValue::Object{
            {"persStatus", JsonValue::Object{{"now", tDateTime(nasNow).strVal().c_str()},
                                             {"tasksStatus", JsonValue::Object{{"wyx", wyx}}}}}};
    }
    size_t asked() {
        size_t count = 0;
        for (const std::string& name : clientCommands(0)) count += name == "getPersStatus";
        return count;
    }
};

TEST_F(LocalBackupPersStatusTest, TheNasIsAskedOnceForTheTasksLastRun) {
    ASSERT_EQ("OK", text(select("add", {temp / "home/docs"}), "status"));
    setRemote();
    // No run has happened here: the NAS's status of the task shows.
    ASSERT_TRUE(eventually([&] { return text(apiGet(client, "/proc/tasksStatus"), "wyx/status") == "completed"; }))
        << DataSet::toXML(apiGet(client, "/proc/tasksStatus"));
    EXPECT_EQ(1u, asked());
    // A new connection does not ask again.
    const int since = sPortal->mark();
    sPortal->closeConnection();
    ASSERT_TRUE(eventually([&] {
        return !sPortal->log({{"kind", "request"}, {"path", "/login"}}, since).empty() &&
               text(apiGet(client, "/status/agent/internalStatus"), "connected") == "true";
    }));
    // A run's commands follow any request of the new connection.
    command("/config/backup", "start", DataSet(DataSet::OBJ));
    ASSERT_TRUE(eventually([&] {
        const std::vector<std::string> names = clientCommands(since);
        return std::find(names.begin(), names.end(), "markEnd") != names.end();
    }));
    EXPECT_EQ(1u, asked());
}

}  // namespace

// A run the share refuses fails with the reason, which the task's result
// and the tray's result line (taskResultMsg of the status report) carry;
// once the share is set right the next run copies the changed selection.
TEST_F(LocalBackupAgentTest, AFailedRunSaysWhyAndTheNextRunRecovers) {
    const std::string docs = temp / "home/docs";
    ASSERT_EQ("OK", text(select("add", {docs}), "status"));
    auto run = [&](const char* why) {
        command("/status/agent", "startBackup", DataSet(DataSet::OBJ));
        std::string status;
        EXPECT_TRUE(eventually([&] {
            status = text(apiGet(client, "/proc/tasksStatus"), "wyx/status");
            return status == "completed" || status == "failed";
        })) << why << ": " << status;
        return status;
    };
    auto resultLine = [&](const std::string& expected) {
        std::string line;
        const bool shown = eventually([&] {
            line = text(command("/status/uiStatusReport", "statusReport", DataSet(DataSet::OBJ)), "taskResultMsg");
            return line == expected;
        });
        return shown ? expected : line;
    };
    const struct {
        const char* name;
        const char* share;
        const char* password;
        const char* reason;
    } cases[] = {
        {"wrong password", "backup", "wrong", "Incorrect credentials"},
        {"no such share", "nosuch", "secret", "Unauthorized to access share"},
    };
    for (const auto& c : cases) {
        setRemote("", c.share, c.password);
        ASSERT_EQ("failed", run(c.name));
        EXPECT_EQ("Backup failed", text(apiGet(client, "/proc/tasksStatus"), "wyx/description")) << c.name;
        EXPECT_EQ(c.reason, text(apiGet(client, "/proc/tasksStatus"), "wyx/result/displayMsg")) << c.name;
        EXPECT_EQ(c.reason, resultLine(c.reason)) << c.name;
    }
    setRemote();
    ASSERT_EQ("completed", run("set right"));
    EXPECT_TRUE(same(docs, copyOf(docs)));
    std::ofstream(temp / "home/docs/a.txt") << "alpha, changed\n";
    ASSERT_EQ("completed", run("a file changed"));
    EXPECT_TRUE(same(docs, copyOf(docs)));
    const std::string done = text(apiGet(client, "/proc/tasksStatus"), "wyx/result/displayMsg");
    EXPECT_EQ(0u, done.find("Backed up ")) << done;
    EXPECT_NE(std::string::npos, done.find(" out of ")) << done;
    EXPECT_EQ(done, resultLine(done));
}

// The summary of a run counts the files (not the folders on their way), and
// of them the ones the run sent: three files in two folders, then one of
// them changed, then none.
TEST_F(LocalBackupAgentTest, TheSummaryCountsTheFilesTheRunSent) {
    const std::string docs = temp / "home/docs";
    ASSERT_EQ("OK", text(select("add", {docs}), "status"));
    setRemote();
    const struct {
        const char* change;
        const char* summary;
    } runs[] = {
        {nullptr, "Backed up 3 files out of 3. Transferred 17 bytes"},
        {"alpha, changed\n", "Backed up 1 file out of 3. Transferred 15 bytes"},
        {nullptr, "Backed up 0 files out of 3. Transferred 0 bytes"},
    };
    for (const auto& run : runs) {
        if (run.change) std::ofstream(temp / "home/docs/a.txt") << run.change;
        const ZovractlResult start = runZovractl({"backup-start"}, agent->socketPath());
        ASSERT_EQ(0, start.exit) << start.out << start.err;
        // Each run's summary differs from the one before: waiting for it
        // waits for the run's end.
        std::string status, summary;
        EXPECT_TRUE(eventually([&] {
            const DataSet tasks = apiGet(client, "/proc/tasksStatus");
            status = text(tasks, "wyx/status");
            summary = text(tasks, "wyx/result/displayMsg");
            return status == "completed" && summary == run.summary;
        })) << run.summary << "\n" << status << ": " << summary;
        EXPECT_TRUE(same(docs, copyOf(docs)));
    }
}

// The NAS's rsync daemon goes away: the run waits to retry with the reason,
// and stays the current run, so a start by hand is refused meanwhile. Once
// the daemon is back, on its port or on a new one the NAS sets, the retry
// reaches it and copies the selection.
class LocalBackupNasBackTest : public LocalBackupAgentTest, public ::testing::WithParamInterface<bool> {
protected:
    std::string wyx(const char* member) {
        return text(apiGet(client, "/proc/tasksStatus"), (std::string("wyx/") + member).c_str());
    }
    bool retrying() {
        std::string status;
        const bool seen = eventually([&] { return (status = wyx("status")) == "retrying"; });
        if (!seen) ADD_FAILURE() << status << "\n" << DataSet::toXML(apiGet(client, "/proc/tasksStatus"));
        return seen;
    }
};

TEST_P(LocalBackupNasBackTest, TheRetryReachesTheDaemonOnceItIsBack) {
    const bool samePort = GetParam();
    const std::string docs = temp / "home/docs";
    ASSERT_EQ("OK", text(select("add", {docs}), "status"));
    setRemote();
    const int port = daemon->port();
    daemon.reset();
    command("/config/backup", "start", DataSet(DataSet::OBJ));
    ASSERT_TRUE(retrying());
    EXPECT_EQ("Error in network connection", wyx("result/displayMsg"));

    RsyncDaemon::Options options;
    if (samePort) options.port = port;
    daemon = std::make_unique<RsyncDaemon>(temp / "daemon", options);
    if (!samePort) setRemote();
    const ZovractlResult start = runZovractl({"backup-start"}, agent->socketPath());
    EXPECT_EQ(4, start.exit) << start.out << start.err;
    EXPECT_NE(std::string::npos, (start.out + start.err).find("Backup is already running")) << start.out << start.err;
    std::string status;
    // The first retry comes a minute after the failure.
    ASSERT_TRUE(eventually([&] { return (status = wyx("status")) == "completed"; }, 180000))
        << status << ": " << wyx("result/displayMsg") << "\n" << agent->output();
    EXPECT_TRUE(same(docs, copyOf(docs))) << shell("find '" + daemon->modulePath() + "'");
}

INSTANTIATE_TEST_SUITE_P(Port, LocalBackupNasBackTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "SamePort" : "NewPort";
                         });
