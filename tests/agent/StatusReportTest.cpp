/*
 * Runs the status report module inside the test process and checks what its commands answer. The
 * small text builders make XML, the fixture's helpers commit it to configuration and status nodes
 * or script it behind /proc nodes, and the module is then asked through a session, or its static
 * parsing functions are called directly. Answers are compared with golden files or key by key. A
 * finished report is reused within one second of the fake clock, so a test that changes an input
 * after a report must move the clock before asking again; getStartupInfo and getServiceParams show
 * changes at once.
 */
#include "agent/localBackup/LinuxLogicalFileSystem.h"
#include "agent/reports/ModulePlaceholders.h"
#include "common/Dlog.h"
#include "common/Password.h"
#include "common/StringUtils.h"
#include "common/tBaseTimeDate.h"
#include "db/Schema.h"
#include "tests/agent/StatusReportTestSupport.h"

#include <pwd.h>

#include <cstdlib>
#include <string>
#include <vector>

using agenttest::readAll;
using agenttest::ScriptedSupplier;
using agenttest::StatusReportFixture;

namespace {

// These builders nest: att expects inner text already wrapped by val, obj or a list, and obj
// expects ready att texts. Nothing is escaped, so the texts passed in must be valid XML content.
std::string val(const std::string& text) { return "<val>" + text + "</val>"; }
std::string att(const std::string& id, const std::string& inner) { return "<att id=\"" + id + "\">" + inner + "</att>"; }
std::string obj(const std::string& members) { return "<obj>" + members + "</obj>"; }
DataSet xml(const std::string& text) { return DataSet::fromXML(text); }

// Times as the writers give them: local date-time texts (the tests run in UTC).
std::string at(time_t seconds) { return tDateTime(seconds).strVal(true); }

// Test times are offsets from this moment, so expected durations can be read off them: a start at
// kNow - 90 is an elapsed time of 90.
const time_t kNow = FakeClock::kDefaultWall;

// Empty items still give a serverList member holding an empty list, which is a different input
// from having no serverList at all.
std::string serverList(const std::string& items) {
    return att("serverList", "<list>" + items + "</list>");
}
std::string server(const std::string& name, const std::string& ip) {
    return obj(att("name", val(name)) + att("ip", val(ip)));
}

// The percentage of 40, the start 90 seconds ago and the throughput are fixed here; tests that
// expect "40" and "90" get them from this function. The counters are ready att texts placed beside
// progstring.
std::string progress(const std::string& status, const std::string& progstring, const std::string& counters) {
    return obj(att("status", val(status)) + att("percentage", val("40")) + att("startTime", val(at(kNow - 90))) +
               att("progress", obj(att("progstring", val(progstring)) + counters +
                                   att("effectiveThroughput", val("2048")))));
}

// The last success is two hours before kNow whatever the result says. An empty ended text stands
// for a task with no recorded end.
std::string history(const std::string& result, const std::string& rc, const std::string& ended) {
    return obj(att("lastSuccessfulSync", val(at(kNow - 7200))) +
               att("syncLastStatus", obj(att("lastSyncResult", val(result)) + att("lastSyncRC", val(rc)) +
                                         att("lastEndedSync", val(ended)))));
}

// The changed amounts are smaller than the totals on purpose of the arithmetic: what remains is
// 4096 - 1536 = 2560 bytes, while counting from the total would give 6656.
const std::string kBackupCounters =
    att("transferredFiles", val("3")) + att("transferredSize", val("1536")) + att("totalFiles", val("10")) +
    att("totalSize", val("8192")) + att("changedFiles", val("5")) + att("changedSize", val("4096")) +
    att("internalStatus", val("uploading"));
// Each counter differs from its backup counterpart, so a value taken from the wrong task shows up
// in the comparison.
const std::string kRestoreCounters =
    att("transferredFiles", val("7")) + att("transferredSize", val("2048")) + att("totalFiles", val("9")) +
    att("totalSize", val("3072")) + att("changedFiles", val("9")) + att("changedSize", val("3072")) +
    att("internalStatus", val("restoring"));

}  // namespace

// Adds the two kinds of server setup, portal and appliance, to the base fixture. A test picks one,
// adds the live state it needs, and then asks for the report; the helpers only commit or register
// input and do not build a report themselves.
class StatusReportTest : public StatusReportFixture {
protected:
    // Server type and login are written in both cases; only an attached agent also gets the device
    // UID and the obscured shared secret, from which the CloudMount keys are answered. Passing
    // false after true does not take an attachment away, so a test that needs both states must
    // start with false.
    void portalMode(bool attached) {
        commitStatus("/config/agent/serverType",
                     xml(obj(att("serverType", val("portal")) + att("serverName", val("portal.test")))));
        commitStatus("/config/agent/serverLogin",
                     xml(obj(att("srvname", val("portal.test")) + att("username", val("alice")))));
        if (attached)
            commitStatus("/config/services",
                         xml(obj(att("serverName", val("portal.test")) + att("deviceUID", val("dev-7")) +
                                 att("sharedSecret", val(Password("s3cret").getObscured())))));
    }

    void portalLink(const std::string& state, const std::string& more) {
        commitStatus("/status/services/ZovraPortal", xml(obj(att("connectionState", val(state)) + more)));
    }

    // Keeps the order and any duplicates of the argument, since the module's answer depends on
    // which entry comes last. The list is committed as a whole, not entry by entry.
    void subscribe(const std::vector<std::pair<std::string, std::string>>& services) {
        std::string items;
        for (const auto& s : services)
            items += obj(att("serviceName", val(s.first)) + att("serviceState", val(s.second)));
        commitStatus(CStatusReport::kSubscribedServicesPath, xml("<list>" + items + "</list>"));
    }

    // Unlike the portal, whose link state is a committed status node, the appliance's connection
    // is read live from a /proc node and so needs a supplier. The reconnect time is the same for
    // each state.
    void applianceMode(const std::string& state) {
        commitStatus("/config/agent/serverType", xml(obj(att("serverType", val("NAS")))));
        commitStatus("/config/agent/serverLogin", xml(obj(att("srvname", val("nas-box")) + att("username", val("bob")))));
        commitStatus("/config/agent/login",
                     xml(obj(att("addr", val("nas.test")) + att("name", val("")) + att("username", val("agent-9")) +
                             att("password", val("{Z}stored")))));
        supplier("/proc/agent/connection",
                 obj(att("state", val(state)) + att("description", val(state + " to nas.test")) +
                     att("timeToReconnect", val("42"))));
    }

    // The local backup engine's task nodes; a task not given fails its read.
    void localTasks(const std::map<std::string, std::string>& tasks) {
        // The empty text makes the supplier's default answer the null data set, so a path that is
        // not in byPath throws when read.
        ScriptedSupplier& s = supplier("/proc/tasksStatus", "");
        for (const auto& task : tasks) s.byPath["/proc/tasksStatus/" + task.first] = xml(task.second);
    }
    // The description is derived from the name and the status, for example "wyx completed", which
    // lets a golden file show which task a text was taken from.
    static std::string task(const std::string& name, const std::string& status, bool running,
                            const std::string& more) {
        return obj(att("status", val(status)) + att("description", val(name + " " + status)) +
                   att("running", val(running ? "true" : "false")) + more);
    }

    // Compares the report with a golden file, key by key, then as a whole.
    void expectGolden(const std::string& name) {
        const DataSet actual = report();
        ASSERT_NE(actual, DataSet::NullDataSet);
        const std::string golden = readAll(sourcePath("tests/fixtures/statusreport/" + name + ".xml"));
        // The comparison is on the serialized text, so member order and formatting count too, and
        // a golden file must be written with the same toXML arguments.
        EXPECT_EQ(golden, DataSet::toXML(actual, false, true)) << name;
    }

    // A failed report gives a marker text instead of an empty string, so it cannot pass for a key
    // that is present but empty.
    std::string key(const char* name, tUserPermission permission = PERM_FULL) {
        const DataSet r = report(permission);
        return r == DataSet::NullDataSet ? "<null>" : r.get(name).value();
    }
};

TEST_F(StatusReportTest, ServiceStatesFollowTheLatestList) {
    CStatusReport* module = CStatusReport::instance();
    // The notify-all apply of the configuration load left them untouched.
    EXPECT_EQ("", module->cloudFoldersState());
    EXPECT_EQ("", module->cloudBackupState());
    EXPECT_EQ("", module->cloudFileSharingState());

    // The lower-case "cloud backup" does not match, because names are compared with their case.
    // Once a list has arrived, a service not found in it is "Undefined" and no longer empty.
    subscribe({{"Cloud folders", "OK"}, {"cloud backup", "OK"}, {"Other", "OK"}});
    EXPECT_EQ("OK", module->cloudFoldersState());
    EXPECT_EQ("Undefined", module->cloudBackupState());
    EXPECT_EQ("Undefined", module->cloudFileSharingState());

    // Cloud Backup is listed twice and the later entry wins, giving "Expired". Cloud folders is
    // absent now and falls back to "Undefined" instead of keeping its earlier "OK".
    subscribe({{"Cloud Backup", "Suspended"}, {"Cloud file sharing", "OK"}, {"Cloud Backup", "Expired"}});
    EXPECT_EQ("Undefined", module->cloudFoldersState());
    EXPECT_EQ("Expired", module->cloudBackupState());
    EXPECT_EQ("OK", module->cloudFileSharingState());
}

TEST_F(StatusReportTest, OnlyTheThreeCommandsAnswer) {
    // Differs from the real command only in the case of its first letter.
    EXPECT_EQ(CStatusReport::instance()->execute("UIStatusReport", "StatusReport", "", nullptr, nullptr),
              DataSet::NullDataSet);
    registerIdleModules();
    EXPECT_NE(CStatusReport::instance()->execute("UIStatusReport", "statusReport", "", nullptr, nullptr),
              DataSet::NullDataSet);
}

TEST_F(StatusReportTest, GoldenPortalNotAttached) {
    portalMode(false);
    registerIdleModules();
    // StatusReportAgentTest takes its expected member ids from this same golden file, so a change
    // to it affects both tests.
    expectGolden("portal_not_attached");
}

TEST_F(StatusReportTest, GoldenPortalConnectedWithBackupAndRestoreRunning) {
    portalMode(true);
    portalLink("Connected", serverList(server("eu1", "10.0.0.5") + server("eu2", "10.0.0.6")));
    subscribe({{"Cloud folders", "OK"}, {"Cloud Backup", "OK"}});
    commitStatus("/config/cloudsync/mode", DataSet("enabled"));
    commitStatus("/config/cloudsync/path", DataSet("/data/Sync"));
    commitStatus("/status/myfilesLocation", DataSet("/data/MyFiles"));
    commitStatus("/status/agent/httpServer", xml(obj(att("port", val("8081")) + att("globalPort", val("9443")))));
    // Backup and restore run at once with different counters, results and end times. These
    // suppliers take the place of registerIdleModules, which would put an idle answer on
    // /proc/cloudsync.
    supplier("/proc/backup/backupStatus",
             obj(att("backupProgress", progress("running", "Backing up", kBackupCounters)) +
                 att("restoreProgress", progress("running", "Restoring", kRestoreCounters)) +
                 att("backupHistory", history("Backup ended", "OK", at(kNow - 3600))) +
                 att("restoreHistory", history("Restore ended", "RestoreOK", at(kNow - 60))) +
                 att("nextStartTime", val(at(kNow + 600)))));
    supplier("/proc/backup/status", obj(att("id", val("NoFolder")) + att("backupPassphraseProtectionPolicy", val("Required"))));
    supplier("/proc/cloudsync",
             obj(att("serviceStatus", obj(att("id", val("Syncing")) + att("uploadingFiles", val("2")) +
                                          att("uploadingFileName", val("a.txt")) + att("totalFiles", val("120")))) +
                 att("cloudSyncProgress",
                     obj(att("progress", obj(att("internalStatus", val("syncInProgress")) +
                                             att("syncInSpeed", val("1 MB/s")) + att("syncOutSpeed", val("2 MB/s"))))))));
    expectGolden("portal_connected_backup_and_restore");
}

TEST_F(StatusReportTest, GoldenPortalAttachedNotConnected) {
    portalMode(true);
    portalLink("WaitNextRetry", att("nextConnectionRetry", val(at(kNow + 120))) +
                                    att("failedConnectionError", val("Connection refused")));
    registerIdleModules();
    expectGolden("portal_attached_not_connected");

    // Without this step the second report would fall in the same second and be the first one
    // again.
    clock.advance(1);
    // Connecting carries no retry time, so the countdown is 0, and the description no longer has a
    // connection error to show.
    portalLink("Connecting", "");
    const DataSet r = report();
    EXPECT_EQ(0, r.get("nextRunSeconds").int64Value());
    EXPECT_STREQ("Not connected", r.get("connDescription").value());
}

TEST_F(StatusReportTest, GoldenApplianceConnected) {
    applianceMode("Connected");
    commitStatus("/config/backup/remote", xml(obj(att("share", val("backups")) + att("enabled", val("true")) +
                                                  att("filesEnabled", val("true")))));
    // The finished backup, the idle restore and the active task each carry their own message and
    // times, so the golden file shows which node feeds which key: the end lies 300 seconds back
    // and the next start 3600 ahead.
    localTasks({{"wyx", task("wyx", "completed", false,
                             att("endTime", val(at(kNow - 300))) +
                                 att("result", obj(att("displayMsg", val("All files backed up")))))},
                {"wyxr", task("wyxr", "idle", false, att("result", obj(att("displayMsg", val("Restore done")))))},
                {"activeTask",
                 task("activeTask", "running", true,
                      att("nextStartTime", val(at(kNow + 3600))) + att("percentage", val("55")) +
                          att("elapsedTime", val("75")) +
                          att("result", obj(att("displayMsg", val("12 of 20 files")) +
                                            att("internalStatus", val("preparing")) +
                                            att("transferredFiles", val("12")) + att("totalFiles", val("20")))))}});
    expectGolden("appliance_connected");
}

TEST_F(StatusReportTest, GoldenApplianceNotConnected) {
    // No task nodes are scripted here, and the report must still be built rather than fail.
    applianceMode("WaitNextRetry");
    expectGolden("appliance_not_connected");
}

TEST_F(StatusReportTest, PortalServerListWithoutItems) {
    portalMode(true);
    registerIdleModules();
    // The first entry leaves the serverList member out, the second gives it with no items. Both
    // must yield an empty name and address, hence the two spaces and the empty brackets in the
    // description.
    const std::string lists[] = {std::string(), serverList("")};
    for (const std::string& list : lists) {
        portalLink("Connected", list);
        clock.advance(1);
        const DataSet r = report();
        EXPECT_STREQ("Connected to  ()", r.get("connDescription").value());
        EXPECT_STREQ("", r.get("loginDevAddr").value());
    }
}

TEST_F(StatusReportTest, AgentTypeAndHostName) {
    registerIdleModules();
    const struct {
        int machineType;
        const char* agentType;
    } types[] = {{1, "Workstation"}, {2, "Server"}, {3, "VDI"}, {4, ""}};
    // Type 4 has no name and must give an empty text, not a neighbour's. Each round moves the
    // clock by a second so that the new type is read.
    for (const auto& t : types) {
        commitStatus("/status/agent/details/machineType", DataSet(t.machineType));
        clock.advance(1);
        EXPECT_EQ(t.agentType, key("agentType")) << t.machineType;
    }
    // In multi-user mode the user name replaces the host name, with the apostrophe and the space
    // each turned into a hyphen.
    commitStatus("/status/agent/isMultiUserMode", DataSet(true));
    commitStatus("/status/agent/multiUserName", DataSet("Bob's Mac"));
    clock.advance(1);
    EXPECT_EQ("Bob-s-Mac", key("MyHostName"));
}

TEST_F(StatusReportTest, DisabledCloudFoldersLeaveTheSyncKeysEmpty) {
    portalMode(true);
    portalLink("Connected", "");
    commitStatus("/config/cloudsync/mode", DataSet("enabled"));
    subscribe({{"Cloud folders", "Disabled"}});
    // The supplier offers live sync data that would show in the keys if it were used. The Disabled
    // service state must win over the enabled mode, and the read count at the end proves the node
    // is not even asked.
    ScriptedSupplier& cloudSync = supplier(
        "/proc/cloudsync", obj(att("serviceStatus", obj(att("id", val("Syncing")))) +
                               att("cloudSyncProgress", obj(att("progress", obj(att("internalStatus", val("synced"))))))));
    // Only the placeholders are registered, since registerIdleModules would register a second
    // supplier on /proc/cloudsync.
    registerModulePlaceholders(*db);
    const DataSet r = report();
    for (const char* name : {"CloudSyncMode", "CloudSyncPath", "CloudSyncServiceStatusId",
                             "CloudSyncServiceStatusScanningFiles", "cloudFolderDownSpeed"})
        EXPECT_STREQ("", r.get(name).value()) << name;
    // This key is numeric, so its idle value is the ordinal of "na" instead of an empty text.
    EXPECT_EQ(enumOrdinal("BgTaskInternalStatus", "na"), r.get("CloudSyncServiceStatusInternal").intValue());
    EXPECT_EQ(0, cloudSync.reads);
}

TEST_F(StatusReportTest, CountersFallBackToTheTotals) {
    CStatusReport::TaskResult counters;
    CStatusReport::GetTaskResult(xml(obj(att("totalFiles", val("10")) + att("totalSize", val("4096")) +
                                         att("transferredFiles", val("2")))),
                                 counters);
    // Changed counts that are absent are taken from the totals, here 10 files and 4096 bytes. The
    // transferred size has no such fallback and stays empty.
    EXPECT_EQ("10", counters.changedFiles);
    EXPECT_EQ("4096", counters.changedSize);
    EXPECT_EQ("", counters.transferredSize);
    EXPECT_EQ("", counters.syncedBytes);
    // A null input leaves the counters as they were instead of clearing them.
    CStatusReport::GetTaskResult(DataSet::NullDataSet, counters);
    EXPECT_EQ("10", counters.changedFiles);
}

TEST_F(StatusReportTest, RunningBackupAmountsAndAStoppedRestore) {
    CStatusReport::CloudActiveTask task;
    const DataSet b = xml(obj(att("backupProgress", progress("running", "Backing up", kBackupCounters)) +
                              att("restoreProgress", obj(att("status", val("stopped")))) +
                              att("backupHistory", history("", "", "")) + att("nextStartTime", val(""))));
    CStatusReport::CloudActiveTaskStatus(b, task);
    // With a restore present, its status decides the overall status and the running flag, although
    // the backup is running. The description, percentage, elapsed time and counters still come
    // from the backup.
    EXPECT_FALSE(task.running);
    EXPECT_EQ("stopped", task.status);
    EXPECT_EQ("stopped", task.restoreStatus);
    EXPECT_EQ("Backing up", task.description);
    EXPECT_EQ("", task.restoreDescription);
    // Remaining is changed minus transferred, 4096 - 1536 = 2560; the total of 8192 plays no part.
    EXPECT_EQ(StringUtils::bytes2s(1536) + " sent (3 files), " + StringUtils::bytes2s(2560) + " remaining",
              task.amountsText);
    EXPECT_EQ("40", task.percentage);
    EXPECT_EQ("90", task.elapsedTime);
    EXPECT_EQ("uploading", task.internalStatus);
    EXPECT_EQ("5", task.counters.changedFiles);
    // An empty next start gives 0, and the last success is read even though the history has no
    // result.
    EXPECT_EQ(0, task.secondsToNext);
    EXPECT_EQ(kNow - 7200, task.lastSuccess);
}

TEST_F(StatusReportTest, LastResults) {
    // The "kept" texts show whether an output was written: with no restoreHistory in the input
    // both must survive. An empty end time gives -1, which cannot be mistaken for a task that
    // ended just now.
    std::string result, rc, restoreResult = "kept", restoreRC = "kept";
    long long since = 0;
    CStatusReport::CloudSchedTaskStatus(xml(obj(att("backupHistory", history("Failed", "Error", ""))))
                                        , result, rc, restoreResult, restoreRC, since);
    EXPECT_EQ("Failed", result);
    EXPECT_EQ("Error", rc);
    EXPECT_EQ(-1, since);
    EXPECT_EQ("kept", restoreResult);
    EXPECT_EQ("kept", restoreRC);

    std::string user = "u", password = "p";
    // An agent object without credentials is reported by -1, and the caller's user and password
    // stay untouched.
    EXPECT_EQ(-1, getMountParamters(xml(obj(att("agent", obj("")))), user, password));
    EXPECT_EQ("u", user);
    EXPECT_EQ("p", password);
}

TEST_F(StatusReportTest, OneBuildPerClockSecond) {
    portalMode(true);
    portalLink("Connected", "");
    ScriptedSupplier& backup = supplier("/proc/backup/backupStatus", obj(att("backupHistory", history("", "", ""))));
    supplier("/proc/backup/status", obj(att("id", val("OK"))));
    registerIdleModules();

    const DataSet first = report();
    // 900 ms stays within the second of the first build, so nothing is read again; the next 100 ms
    // complete the second and cause one more read.
    clock.advanceMs(900);
    report();
    EXPECT_EQ(1, backup.reads);
    clock.advanceMs(100);
    report();
    EXPECT_EQ(2, backup.reads);
    // Going back also rebuilds: the kept report holds only for its own second, not for every time
    // up to it.
    clock.jumpWall(-2);
    report();
    EXPECT_EQ(3, backup.reads);

    // A failed build answers null and keeps the report of the last one.
    const std::string kept = DataSet::toXML(report());
    clock.advance(1);
    // The supplier now throws on each read. The caller sees just the null data set, so the cause
    // is looked for in the trace file.
    backup.answer = DataSet::NullDataSet;
    TempDir trace;
    ASSERT_EQ(setOutFile((trace / "trace.txt").c_str()), 1);
    EXPECT_EQ(report(), DataSet::NullDataSet);
    setOutFile(nullptr);
    EXPECT_NE(readAll(trace / "trace.txt").find("Error: Report status Exception"), std::string::npos);
    // Returns to the second of the last good build. The supplier still fails, so an equal answer
    // can only come from the kept report.
    clock.jumpWall(-1);
    EXPECT_EQ(kept, DataSet::toXML(report()));
}

TEST_F(StatusReportTest, SecretsOnlyForFullPermission) {
    portalMode(true);
    registerIdleModules();
    const struct {
        tUserPermission permission;
        const char* secret;
    } cases[] = {{PERM_READ, ""}, {PERM_DEFAULTS_ONLY, ""}, {PERM_FULL, "s3cret"}, {PERM_READ, ""}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.secret, key("CloudMountPassword", c.permission)) << c.permission;
        EXPECT_EQ("device#dev-7", key("CloudMountUsername", c.permission));
    }
}

TEST_F(StatusReportTest, StoredAppliancePasswordOnlyForFullPermission) {
    applianceMode("Connected");
    registerIdleModules();
    EXPECT_EQ("", key("NasPassword", PERM_READ));
    // Only the presence of the password is checked, not its text. The user name is no secret and
    // is answered to a reader too.
    EXPECT_NE("", key("NasPassword", PERM_FULL));
    EXPECT_EQ("agent-9", key("NasUsername", PERM_READ));
}

TEST_F(StatusReportTest, StartupFolderPath) {
    LinuxLogicalFileSystem folders(db);
    struct passwd* root = getpwnam("root");
    ASSERT_NE(root, nullptr);
    // Copied at once, because the entry returned by getpwnam may be overwritten by a later lookup.
    const std::string rootSync = std::string(root->pw_dir) + "/Sync";
    const char* home = std::getenv("HOME");
    // Copied before setenv, which can invalidate the pointer from getenv; afterwards home only
    // tells whether the variable was set.
    const std::string savedHome = home ? home : "";
    setenv("HOME", "/srv/home-of-test", 1);
    unsetenv("ZOVRA_TEST_UNSET_FOLDER");
    // Without the helper a variable stays as text and the path merely gains a leading slash; with
    // it, $HOME and $PRIMARYUSER are resolved. A variable that is not set stays as text even with
    // the helper.
    const struct {
        const char* stored;
        bool withHelper;
        std::string answer;
    } cases[] = {
        {"", false, ""},
        {"C:\\Sync", false, "/c/Sync"},
        {"/data/Sync", false, "/data/Sync"},
        {"$HOME/Sync", false, "/$HOME/Sync"},
        {"$HOME/Sync", true, "/srv/home-of-test/Sync"},
        {"$PRIMARYUSER\\Sync", true, rootSync},
        {"$ZOVRA_TEST_UNSET_FOLDER/Sync", true, "/$ZOVRA_TEST_UNSET_FOLDER/Sync"},
    };
    for (const auto& c : cases) {
        CStatusReport::instance()->setFSHelper(c.withHelper ? &folders : nullptr);
        commitStatus("/config/agent/cloudSyncOpenFolderPath", DataSet(c.stored));
        EXPECT_EQ(c.answer, command("getStartupInfo").get("cloudSyncOpenFolderPath").value()) << c.stored;
    }
    // The helper is a local of this test, so the module must let go of it before the test returns.
    // HOME belongs to the whole process and is put back for the tests that follow.
    CStatusReport::instance()->setFSHelper(nullptr);
    if (home) setenv("HOME", savedHome.c_str(), 1);
    else unsetenv("HOME");
}

TEST_F(StatusReportTest, StartupSignedIn) {
    EXPECT_FALSE(command("getStartupInfo").get("signedIn").boolValue());
    // For an appliance the server type alone counts as signed in. For a portal, type and login are
    // not enough: only the attachment written by portalMode(true) makes it so, which is why the
    // false case runs first.
    commitStatus("/config/agent/serverType", xml(obj(att("serverType", val("NAS")))));
    EXPECT_TRUE(command("getStartupInfo").get("signedIn").boolValue());
    portalMode(false);
    EXPECT_FALSE(command("getStartupInfo").get("signedIn").boolValue());
    portalMode(true);
    EXPECT_TRUE(command("getStartupInfo").get("signedIn").boolValue());
}

TEST_F(StatusReportTest, StartupDefaultsAndServiceParams) {
    const DataSet info = command("getStartupInfo");
    EXPECT_STREQ("", info.get("constantServer").value());
    EXPECT_STREQ("root", info.get("user").value());
    EXPECT_TRUE(info.get("isAdmin").boolValue());
    // The host is cut off by its length and the rest compared. The major version comes from the
    // build, so a new release needs no change here.
    EXPECT_EQ(std::string("/agent/") + getMajorVersionStr() + "/mac/",
              std::string(info.get("onlineHelpUrl").value()).substr(std::string("https://help.zovra.com").size()));
    commitStatus("/config/agent/constantServer", DataSet("portal.test"));
    EXPECT_STREQ("portal.test", command("getStartupInfo").get("constantServer").value());

    EXPECT_STREQ("en", command("getServiceParams").get("language").value());
    commitStatus("/config/gui/language", DataSet("de"));
    const DataSet params = command("getServiceParams");
    EXPECT_STREQ("de", params.get("language").value());
    EXPECT_FALSE(params.get("supportFileVersionHistory").boolValue());
    // The language in the input must have no effect: the answer stays equal to the one with the
    // configured "de". This call also goes to the module directly, with no session.
    DataSet unused = xml(obj(att("language", val("fr"))));
    EXPECT_EQ(DataSet::toXML(params),
              DataSet::toXML(CStatusReport::instance()->execute("UIStatusReport", "getServiceParams", "", &unused,
                                                                nullptr)));
}
