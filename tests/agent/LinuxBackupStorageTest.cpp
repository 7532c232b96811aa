// The storage preparation of a local backup with the user's real scripts:
// the step machine, failures and their events, the time limit on the fake
// clock, and the trust checks that keep a script others could change from
// running as the agent's user.
#include "agent/localBackup/LinuxBackupStorage.h"

#include "agent/localBackup/BackupScriptInstance.h"
#include "common/NetworkSharesHandler.h"
#include "tests/agent/StorageScriptsFixture.h"
#include "tests/support/FakeClock.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

namespace {

using namespace std::chrono_literals;

// Each callback becomes one string in a shared list, so comparing one vector checks which answers
// came, in what order and with what arguments. An abort with no text and both flags false reads
// "aborted '' -"; "pre" replaces the dash when the pre-backup script failed.
struct Answers : BackupStorageIface::Callback {
    void storageReady(const std::string& root, const std::vector<BackupStorageIface::Volume>&, bool) override {
        events.push_back("ready " + root);
    }
    void storageAborted(const std::string& text, bool preBackupFailed, bool rebootFlag) override {
        events.push_back("aborted '" + text + "' " + (preBackupFailed ? "pre" : "-") + (rebootFlag ? " reboot" : ""));
    }
    void storageClear(bool failed, const std::string& text) override {
        events.push_back(std::string("clear ") + (failed ? "failed" : "ok") + " '" + text + "'");
    }
    std::vector<std::string> events;
};

class LinuxBackupStorageTest : public agenttest::StorageScriptsFixture {
protected:
    // The storage goes before the fixture's own teardown, while the scripts folder it was made on
    // is still set up.
    void TearDown() override {
        storage.reset();
        StorageScriptsFixture::TearDown();
    }

    // Called after the test has written its scripts. A later call replaces the storage, and the
    // new one is built before the old one is destroyed.
    void makeStorage() { storage = std::make_unique<LinuxBackupStorage>(nullptr, &shares, scripts()); }

    bool loopUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
        return runLoopUntil(done, limit);
    }
    // Counts all answers since the list was last cleared, not new ones: after "ready", the answer
    // to the release is number 2. Surplus answers pass here and are caught by the comparison of
    // the whole list.
    bool answered(size_t count) {
        return loopUntil([&] { return answers.events.size() >= count; });
    }

    // A backup through to its end: prepare, and release once ready.
    void backup(const std::vector<BackupStorageIface::Volume>& volumes = {{"root", "root"}}) {
        storage->prepareForBackup(volumes, DataSet::NullDataSet, DataSet::NullDataSet, &answers);
        // On failure ASSERT leaves only this helper. The calling test goes on, and its comparison
        // fails too because answers are missing.
        ASSERT_TRUE(answered(1)) << "no answer to the preparation";
        // Only a ready storage is released; an aborted preparation has given its one answer. As
        // this reads the first entry, the list must be empty before backup() is called again.
        if (answers.events[0] == "ready /") {
            storage->clearStorage(true);
            ASSERT_TRUE(answered(2));
        }
    }

    long long events(int code) { return eventLog->count("code = " + std::to_string(code)); }

    // The storage is given the address of this member, and the callback's in its calls. Members
    // are destroyed in reverse order, so it must stay declared after both.
    NetworkSharesHandler shares;
    Answers answers;
    std::unique_ptr<LinuxBackupStorage> storage;
};

TEST_F(LinuxBackupStorageTest, ScriptsRunAroundABackup) {
    script("pre-backup", "touch '" + file("pre-ran") + "'; echo to-the-log");
    script("post-backup", "touch '" + file("post-ran") + "'");
    makeStorage();
    backup();
    EXPECT_EQ((std::vector<std::string>{"ready /", "clear ok ''"}), answers.events);
    EXPECT_TRUE(exists("pre-ran"));
    EXPECT_TRUE(exists("post-ran"));
    // What the script prints lands in a log beside it, named after the script.
    EXPECT_EQ("to-the-log\n", agenttest::readAll(scripts() + "/pre-backup.log"));
    struct stat st;
    ASSERT_EQ(0, stat((scripts() + "/pre-backup.log").c_str(), &st));
    // The mask drops the file type bits. The script's output may be private, so only the owner can
    // read it.
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ(LinuxBackupStorage::State_Init, storage->state());
}

// The abort is the only answer, so backup() never releases the storage, yet the post-backup script
// still runs. Its success doesn't hide the first failure: the text and the "pre" flag stay those
// of the pre-backup step.
TEST_F(LinuxBackupStorageTest, AFailedPreBackupScriptAbortsAfterThePostBackupScript) {
    script("pre-backup", "exit 3");
    script("post-backup", "touch '" + file("post-ran") + "'");
    makeStorage();
    backup();
    EXPECT_EQ((std::vector<std::string>{"aborted 'User defined pre-backup script failed. Exit code: 3' pre"}),
              answers.events);
    // Checked without a wait, so the abort has to come after the post-backup script has ended.
    EXPECT_TRUE(exists("post-ran"));
    // The expected event is waited for, as it may reach the log after the answer. Only then is the
    // other code counted.
    EXPECT_TRUE(eventLog->waitFor("code = 50016", 1));
    EXPECT_EQ(0, events(50017));
}

// Without a pre-backup script the preparation succeeds. The failure shows at the release, which
// then answers with an abort instead of a clear, without the "pre" flag.
TEST_F(LinuxBackupStorageTest, AFailedPostBackupScriptIsReportedAfterTheBackup) {
    script("post-backup", "exit 1");
    makeStorage();
    backup();
    EXPECT_EQ((std::vector<std::string>{"ready /", "aborted 'User defined post-backup script failed. Exit code: 1' -"}),
              answers.events);
    EXPECT_TRUE(eventLog->waitFor("code = 50017", 1));
    EXPECT_EQ(0, events(50016));
}

// An empty volume list is no script failure: both scripts run, and the abort carries neither text
// nor flag.
TEST_F(LinuxBackupStorageTest, NoVolumesAbortsAfterBothSteps) {
    script("pre-backup", "touch '" + file("pre-ran") + "'");
    script("post-backup", "touch '" + file("post-ran") + "'");
    makeStorage();
    backup({});
    EXPECT_EQ((std::vector<std::string>{"aborted '' -"}), answers.events);
    EXPECT_TRUE(exists("pre-ran"));
    EXPECT_TRUE(exists("post-ran"));
}

TEST_F(LinuxBackupStorageTest, MissingScriptsAreMadeAsScriptsThatDoNothing) {
    makeStorage();
    backup();
    EXPECT_EQ((std::vector<std::string>{"ready /", "clear ok ''"}), answers.events);
    for (const char* name : {"/pre-backup.sh", "/post-backup.sh"}) {
        struct stat st;
        ASSERT_EQ(0, stat((scripts() + name).c_str(), &st)) << name;
        // The owner may do everything, the group may read, and others get nothing.
        EXPECT_EQ(0740u, st.st_mode & 0777) << name;
        // New files belong to the user that makes them, so this holds only when the tests run as
        // root. The chown in the trust test needs root as well.
        EXPECT_EQ(0u, st.st_uid);
        EXPECT_EQ(0u, st.st_gid);
        EXPECT_EQ("#! /bin/sh\n exit 0", agenttest::readAll(scripts() + name));
    }
}

// Each way another user could have changed the script, or the folder it is in.
TEST_F(LinuxBackupStorageTest, AScriptOthersCouldChangeNeverRuns) {
    struct Case {
        const char* name;
        std::function<void()> spoil;
    };
    // The link's target would pass by itself, with mode 0700 and the test's own user as owner, so
    // the link is the only reason left to refuse it.
    const std::string target = mTemp / "elsewhere.sh";
    std::ofstream(target) << "#!/bin/sh\ntouch '" << file("pre-ran") << "'\n";
    chmod(target.c_str(), 0700);
    const std::string pre = scripts() + "/pre-backup.sh";
    // Each case breaks one rule and keeps the others. 0770 sets the group's write bit (020) and
    // 0702 that of others (002). In the folder case the script is untouched, but whoever can write
    // to the folder can put another script in its place.
    const Case cases[] = {
        {"group-writable", [&] { script("pre-backup", "touch '" + file("pre-ran") + "'", 0770); }},
        {"other-writable", [&] { script("pre-backup", "touch '" + file("pre-ran") + "'", 0702); }},
        {"foreign-owned",
         [&] {
             script("pre-backup", "touch '" + file("pre-ran") + "'");
             ASSERT_EQ(0, chown(pre.c_str(), 65534, 65534));
         }},
        {"symbolic link", [&] { ASSERT_EQ(0, symlink(target.c_str(), pre.c_str())); }},
        {"group-writable folder",
         [&] {
             script("pre-backup", "touch '" + file("pre-ran") + "'");
             ASSERT_EQ(0, chmod(scripts().c_str(), 0775));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // What the last case left would spoil the next: symlink() fails on an existing name, and a
        // rewritten file keeps its foreign owner. In the first round there is nothing to remove,
        // so the result is ignored.
        unlink(pre.c_str());
        chmod(scripts().c_str(), 0755);
        c.spoil();
        answers.events.clear();
        makeStorage();
        backup();
        // The text has no exit code, because the script was never started.
        EXPECT_EQ((std::vector<std::string>{"aborted 'User defined pre-backup script is not trusted' pre"}),
                  answers.events);
        // All the scripts, the link's target included, would make this same file, so one check
        // covers every case.
        EXPECT_FALSE(exists("pre-ran"));
    }
}

// The clock stands still, so no idle tick comes: each step must end when its
// script does, or the backup waits a second per step.
TEST_F(LinuxBackupStorageTest, EachStepEndsWhenItsScriptEndsWithoutWaitingForATick) {
    FakeClock clock;
    script("pre-backup", "touch '" + file("pre-ran") + "'");
    // One step succeeds and the other fails, so both ways of ending are seen with the clock
    // standing still.
    script("post-backup", "exit 2");
    makeStorage();
    backup();
    EXPECT_EQ((std::vector<std::string>{"ready /", "aborted 'User defined post-backup script failed. Exit code: 2' -"}),
              answers.events);
    EXPECT_TRUE(exists("pre-ran"));
    EXPECT_EQ(LinuxBackupStorage::State_Init, storage->state());
}

TEST_F(LinuxBackupStorageTest, StatusDuringTheSteps) {
    // The script reports its start with one file and then waits for another, so the test can ask
    // for the status in mid-step without relying on timing.
    script("pre-backup", "touch '" + file("pre-started") + "'; while [ ! -e '" + file("go") + "' ]; do sleep 0.05; done");
    makeStorage();
    std::string text;
    // A value no status gives, so an unwritten result would show.
    int percent = -1;
    DataSet result;
    storage->getStatus(text, percent, result, 0);
    EXPECT_EQ("Linux Storage State 0 (why did you call me?)", text);
    EXPECT_EQ(100, percent);
    EXPECT_EQ("na", std::string(result.get("internalStatus").value("")));

    storage->prepareForBackup({{"root", "root"}}, DataSet::NullDataSet, DataSet::NullDataSet, &answers);
    // The loop hasn't run since the call, so the script step has not begun.
    storage->getStatus(text, percent, result, 0);
    EXPECT_EQ("Preparing storage for backup", text);
    EXPECT_EQ(0, percent);
    EXPECT_EQ("preparing", std::string(result.get("internalStatus").value("")));
    ASSERT_TRUE(loopUntil([&] { return exists("pre-started"); }));
    storage->getStatus(text, percent, result, 0);
    EXPECT_EQ("Running pre-backup script", text);
    EXPECT_EQ("runningPreScript", std::string(result.get("internalStatus").value("")));
    EXPECT_EQ("0", std::string(result.get("totalFiles").value("")));
    // The temporary stream closes at the end of the statement; the script only looks whether the
    // file exists.
    std::ofstream(file("go")) << "";
    ASSERT_TRUE(answered(1));
    storage->getStatus(text, percent, result, 0);
    EXPECT_EQ("Preparing storage for backup", text) << "while the backup runs";
    storage->clearStorage(true);
    ASSERT_TRUE(answered(2));
}

TEST_F(LinuxBackupStorageTest, ARestoreNeedsNoPreparation) {
    makeStorage();
    storage->prepareForRestore(DataSet::NullDataSet, &answers, "/", false);
    storage->clearStorage(true);
    // No loop runs in this test, so both answers must come from within the calls themselves.
    EXPECT_EQ((std::vector<std::string>{"ready /", "clear ok ''"}), answers.events);
    // A backup step would have made the missing script, so its absence shows that none ran.
    EXPECT_FALSE(exists("pre-backup.sh")) << "no step ran";
}

// The instance alone, polled as the storage's idle handler polls it.
class BackupScriptInstanceTest : public LinuxBackupStorageTest {
protected:
    int status = -1;
    std::string text;
    int percent = -1;
    // A poll also moves the instance on: the time limit takes effect in it, and the tests poll
    // until Idle.
    void poll(BackupScriptInstance& instance) { instance.queryStatus(status, text, percent); }
};

TEST_F(BackupScriptInstanceTest, TheTimeLimitStopsAScriptAtThePollAfterIt) {
    // Uptime moves only by hand: the limit is crossed exactly between the polls.
    FakeClock clock;
    script("pre-backup", "touch '" + file("started") + "'; sleep 30");
    // A last argument of 0 means neither no limit nor an instant stop: 10 s still passes, and 10 +
    // 1 = 11 s is over.
    BackupScriptInstance instance(scripts(), scripts(), 0);
    instance.preOp();
    ASSERT_TRUE(loopUntil([&] { return exists("started"); }));
    clock.advance(10);
    poll(instance);
    EXPECT_EQ(1, status) << "10 s is within the limit";
    EXPECT_EQ("Running pre-backup script", text);
    EXPECT_EQ(0, percent);
    clock.advance(1);
    poll(instance);
    // 7 is the status while the script is being stopped; the final 6 comes only once the instance
    // is idle.
    EXPECT_EQ(7, status);
    ASSERT_TRUE(loopUntil([&] {
        poll(instance);
        return instance.state() == BackupScriptInstance::Idle;
    }));
    EXPECT_EQ(6, status);
    EXPECT_EQ("Pre-backup script timed out", text);
}

TEST_F(BackupScriptInstanceTest, AnAbortedStepEndsStoppedByTheUser) {
    script("pre-backup", "touch '" + file("started") + "'; while [ ! -e '" + file("go") + "' ]; do sleep 0.05; done; exit 4");
    // No fake clock here, so 600 keeps the time limit out of the way.
    BackupScriptInstance instance(scripts(), scripts(), 600);
    instance.preOp();
    ASSERT_TRUE(loopUntil([&] { return exists("started"); }));
    instance.abort();
    poll(instance);
    EXPECT_EQ(7, status);
    EXPECT_EQ("Stopping pre-backup script", text);
    // Lets the script leave its loop if it is still running. Its exit code 4 must not show in the
    // result, because the abort decides it.
    std::ofstream(file("go")) << "";
    ASSERT_TRUE(loopUntil([&] {
        poll(instance);
        return instance.state() == BackupScriptInstance::Idle;
    }));
    EXPECT_EQ(8, status);
    EXPECT_EQ("Stopped by the user", text);
}

TEST(GenerateRsyncStorageRulesTest, RuleTexts) {
    auto entry = [](bool include, const char* path, const char* files, bool recursive) {
        DataSet e(DataSet::OBJ);
        e.setAttribute("include", DataSet(include));
        e.setAttribute("path", DataSet(path));
        e.setAttribute("files", DataSet(files));
        e.setAttribute("recursive", DataSet(recursive));
        return e;
    };
    struct Case {
        std::vector<DataSet> entries;
        std::string text;
    };
    // An include first needs a rule for each parent folder, since rsync doesn't enter a folder
    // that is excluded. A recursive entry gives two rules, one for the folder and one with ** for
    // any depth, but "*" becomes the single "***". Includes from "/" or a relative path give
    // nothing. In the last case the exclude comes second but is written first, as rsync obeys the
    // first rule that matches, and the shared parent /a/ is simply repeated.
    const Case cases[] = {
        {{}, ""},
        {{entry(true, "/Users/a/", "x.db", true)},
         "+ /Users/\n+ /Users/a/\n+tz /Users/a/x.db\n+tz /Users/a/**/x.db\n"},
        {{entry(false, "/Volumes/", "share", true)}, "- /Volumes/share\n- /Volumes/**/share\n"},
        {{entry(true, "/", "x", true)}, ""},
        {{entry(true, "relative/", "x", false)}, ""},
        {{entry(false, "/tmp", "*", false)}, "- /tmp/*\n"},
        {{entry(false, "/tmp", "*", true)}, "- /tmp/***\n"},
        {{entry(true, "/a/b", "x", false), entry(false, "/c", "y", false), entry(true, "/a/c", "z", false)},
         "- /c/y\n+ /a/\n+ /a/b/\n+tz /a/b/x\n+ /a/\n+ /a/c/\n+tz /a/c/z\n"},
    };
    for (const Case& c : cases) {
        DataSet list(DataSet::LIST);
        for (const DataSet& e : c.entries) list.add(e);
        // The old content must be replaced, even when the list yields no rule.
        std::string out = "stale";
        generateRsyncStorageRules(list, out);
        EXPECT_EQ(c.text, out);
    }
}

}  // namespace
