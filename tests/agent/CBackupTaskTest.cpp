// The rsync task: its command lines, the child's pipe messages, the outcome
// of its exit codes, its status record, its start conditions, and whole runs
// on the main loop with the built rsync.zovra against an rsync daemon on
// loopback (or a scripted stand-in where a child must hold still).
#include "tests/agent/CBackupTaskSupport.h"

#include "common/FileUtils.h"
#include "libmodules/TaskScheduler.h"
#include "tests/support/FakeClock.h"
#include "tests/support/RsyncDaemon.h"
#include "tests/support/TraceCapture.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace {

using agenttest::CBackupTaskFixture;
using Args = std::vector<std::string>;

// Joins the lists in the order given. The order matters, as the expected command lines are
// compared element by element.
Args cat(std::initializer_list<Args> parts) {
    Args out;
    for (const Args& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// A file that is missing or still empty reads as an empty string, which lets the waiting loops
// poll it. Zero bytes are kept, as the /proc files below need.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Adds a scripted rsync child and event counting to the fixture. A test starts a run, acts while
// the child is held, and lets it exit with a chosen code, so the outcome hangs on no real
// transfer.
class CBackupTaskTest : public CBackupTaskFixture {
protected:
    // The rsync program becomes a script that waits for "go" and exits with
    // the code written there.
    void scriptedRsync() {
        // Removing the name first makes the stream create a new file. Opening the existing one
        // would write into whatever that name leads to.
        ASSERT_EQ(0, unlink(path("bin/rsync.zovra").c_str()));
        // The script records its arguments before it waits, so a filled "args" file proves that
        // the program runs. It waits for a "go" file with content (-s), because an empty one, seen
        // between creation and write, would give no exit code. The temporary stream closes at the
        // end of the statement; a program still open for writing could not be executed.
        std::ofstream(path("bin/rsync.zovra")) << "#!/bin/sh\necho \"$@\" > '" << path("args") << "'\n"
                                               << "while [ ! -s '" << path("go") << "' ]; do sleep 0.05; done\n"
                                               << "exit $(cat '" << path("go") << "')\n";
        // A file made by a stream has no execute permission, so the start of the child would fail
        // without this.
        ASSERT_EQ(0, chmod(path("bin/rsync.zovra").c_str(), 0755));
    }
    // The "go" file stays behind after the child has read it. A test that starts a second child
    // must delete it first, or that child exits at once.
    void release(int code) { std::ofstream(path("go")) << code << "\n"; }

    // A backup whose scripted child runs.
    void runningBackup(CBackupSettings s) {
        // The script has to be in place before startBackup launches the program. Helpers that use
        // ASSERT macros must return void, as a failed one leaves the function with a plain return.
        scriptedRsync();
        makeTask();
        select({path("data")});
        connect(s);
        task->startBackup();
        // Waits for the process as well as the state, since tests go on to use task->process()
        // without a null check.
        ASSERT_TRUE(loopUntil([&] { return task->currentState() == CBackupTask::State_Running && task->process(); }));
    }
    // Waits for both the idle state and the release of the current task, so that the result can be
    // read and another run started. It returns false if the wait fails, so callers assert it.
    bool idle() {
        return loopUntil([&] { return task->currentState() == CBackupTask::State_Idle && !task->currentTask(); });
    }
    // Every entry queued before a marker of a code no test here counts has
    // been written once the marker shows.
    void drain() {
        // The static counter gives each drain its own details text. A marker row left by an
        // earlier call can therefore not satisfy the wait.
        static int marker = 0;
        const std::string details = "a:drain" + std::to_string(++marker);
        eventLog->get()->Log(20074, "drain", details);
        EXPECT_TRUE(eventLog->waitFor("details = '" + details + "'", 1));
    }
    // Drains first, so an expected count of 0 or 1 is compared with the full log and not with one
    // still being written.
    long long events(int code) {
        drain();
        return eventLog->count("code = " + std::to_string(code));
    }
    std::string lastDetails(int code) {
        drain();
        // The highest id is the newest row. With no row of this code the result is an empty
        // string, which then fails the searches made in it.
        std::vector<std::string> rows =
            eventLog->rows("SELECT details FROM logs WHERE code = " + std::to_string(code) + " ORDER BY id DESC LIMIT 1");
        return rows.empty() ? "" : rows[0];
    }
    // Hands the line straight to the handler without the child's pipe, so the effect of a message
    // can be checked right after the call.
    void msg(const std::string& text) { task->MsgHandler(text.c_str()); }
};

// ---- command lines -----------------------------------------------------------

TEST_F(CBackupTaskTest, BackupCommandLines) {
    // The expected command lines are put together from these blocks in the order the task must
    // emit them. An option that moves fails the comparison just as a missing one does.
    const Args head{"-qrtO", "--modify-window=1"};
    const Args middle{"--max-name-len=255", "-f", "P /.result.xml"};
    const Args filters{"-f", "- /sys/***", "-f", "- /proc/***", "--include-from=" + path("run/FilterRules.txt")};
    const Args common{"--links", "--perms", "--devices", "--specials", "--owner", "--group", "--numeric-ids",
                      "--timeout=600", "--progress", "--nas-progress", "--no-inc-stats"};
    const Args trash{"--backup-only-del", "--backup-dir=.Trash", "-f", "P /.Trash/***"};
    const Args del{"--delete", "--delete-excluded", "-f", "P /Computer/***", "-f", "P /SystemState/***"};
    const Args plainLink{"/", "rsync://backup@127.0.0.1:873/backup/desk"};
    struct Case {
        const char* name;
        std::function<void(CBackupSettings&)> tweak;
        bool routeType1;
        const char* version;
        Args expected;
    } cases[] = {
        {"plain, secure never", [](CBackupSettings&) {}, false, "", cat({head, middle, filters, common, plainLink})},
        {"secure always", [](CBackupSettings& s) { s.mSecureConnection = 0; }, true, "",
         cat({head, middle, filters, common, {"/", "rsyncs://backup@127.0.0.1:873/backup/desk"}})},
        {"secure remote only, other route", [](CBackupSettings& s) { s.mSecureConnection = 1; }, false, "",
         cat({head, middle, filters, common, {"/", "rsyncs://backup@127.0.0.1:873/backup/desk"}})},
        {"secure remote only, route 1", [](CBackupSettings& s) { s.mSecureConnection = 1; }, true, "",
         cat({head, middle, filters, common, plainLink})},
        {"no port", [](CBackupSettings& s) { s.mPort = 0; }, false, "",
         cat({head, middle, filters, common, {"/", "rsync://backup@127.0.0.1/backup/desk"}})},
        {"deleted files to the trash", [](CBackupSettings& s) { s.mDeletedFileHandling = 0; }, false, "",
         cat({head, trash, del, middle, filters, common, plainLink})},
        {"deleted files deleted", [](CBackupSettings& s) { s.mDeletedFileHandling = 1; }, false, "",
         cat({head, del, middle, filters, common, plainLink})},
        {"in place from 0", [](CBackupSettings& s) { s.mInplaceThresholdMB = 0; }, false, "",
         cat({head, {"--inplace-from=0M", "--ignore-times-from=0M"}, middle, filters, common, plainLink})},
        {"in place from 5", [](CBackupSettings& s) { s.mInplaceThresholdMB = 5; }, false, "",
         cat({head, {"--inplace-from=5M", "--ignore-times-from=5M"}, middle, filters, common, plainLink})},
        {"server 2.5.15.9", [](CBackupSettings&) {}, false, "2.5.15.9",
         cat({head, middle, filters, common, plainLink})},
        {"server 2.5.16.0", [](CBackupSettings&) {}, false, "2.5.16.0",
         cat({head, {"--zovra-extensions"}, middle, filters, common, plainLink})},
        {"attributes", [](CBackupSettings& s) { s.mBackupExtendedAttributes = true; }, false, "",
         cat({head, middle, filters, {"--acls", "--xattrs"}, common, plainLink})},
        {"per-file log", [](CBackupSettings& s) { s.mLogFilesLevel = 0; }, false, "",
         cat({head, middle, filters, common, {"--log-file=" + path("rsync_log_file.txt")}, plainLink})},
    };
    makeTask();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The settings are new for each case but the task is shared. An option kept from the case
        // before would show up in the next command line.
        CBackupSettings s = settingsFor(873);
        // Value 2 adds neither the trash nor the delete options; 1 adds the delete options, and 0
        // adds both groups. It is set before the tweak so that a case can override it.
        s.mDeletedFileHandling = 2;
        c.tweak(s);
        task->set(s, CServerStatus{true, ""});
        task->setConnStatus(true, c.routeType1, "127.0.0.1", c.version);
        EXPECT_EQ(c.expected, task->backupRsyncArgs());
        for (const std::string& arg : task->backupRsyncArgs())
            EXPECT_EQ(std::string::npos, arg.find("secret")) << "the password stays off the command line";
    }
    // The password travels in the child's environment, and this pair must be the whole list.
    EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"RSYNC_PASSWORD", "secret"}}), task->rsyncEnv());
}

// The rules file is a scratch file of one child: private, holding exactly
// the selection of the latest start, and a run that cannot write it never
// reaches its child.
TEST_F(CBackupTaskTest, TheRulesFileHoldsTheLatestSelectionOnly) {
    makeTask();
    task->set(settingsFor(873), CServerStatus{true, ""});
    task->setConnStatus(true, false, "127.0.0.1", "");
    select({path("data/first"), path("data/second")});
    // Called for its side effect: building the arguments writes the rules file that --include-from
    // names.
    task->backupRsyncArgs();
    const std::string both = readFile(path("run/FilterRules.txt"));
    EXPECT_NE(std::string::npos, both.find(path("data/first")));
    EXPECT_NE(std::string::npos, both.find(path("data/second")));
    struct stat st;
    ASSERT_EQ(0, stat(path("run/FilterRules.txt").c_str(), &st));
    // The mask drops the file type bits. What remains must be read and write for the owner and
    // nothing for group and others.
    EXPECT_EQ(0600u, st.st_mode & 0777u);

    // The second selection is shorter than the first, so a rewrite that did not cut the file would
    // leave old rules at its end.
    select({path("data/second")});
    task->backupRsyncArgs();
    const std::string one = readFile(path("run/FilterRules.txt"));
    EXPECT_EQ(std::string::npos, one.find(path("data/first"))) << one;
    EXPECT_NE(std::string::npos, one.find(path("data/second")));
    EXPECT_EQ("- /**\n", one.substr(one.rfind('\n', one.size() - 2) + 1)) << "nothing of the longer text is left";

    // A folder in the file's place makes the write fail even for root, whom permission bits would
    // not stop. The arguments must then throw, so that no child starts with missing or outdated
    // rules.
    ASSERT_EQ(0, unlink(path("run/FilterRules.txt").c_str()));
    ASSERT_EQ(0, mkdir(path("run/FilterRules.txt").c_str(), 0700));
    EXPECT_THROW(task->backupRsyncArgs(), Exception);
}

// While the rsync category is traced, the first option changes from -qrtO to -vrtO and
// --nas-progress is left out. The trace is set up before the arguments are built, since that is
// when the options are picked.
TEST_F(CBackupTaskTest, TheRsyncCategoryMakesTheChildVerbose) {
    TraceCapture trace(DBG_RSYNC | 4);
    makeTask();
    connect(settingsFor(873));
    Args args = task->backupRsyncArgs();
    EXPECT_EQ("-vrtO", args[0]);
    EXPECT_EQ(args.end(), std::find(args.begin(), args.end(), "--nas-progress"));
}

// Runs a backup to its end and then a restore with the same task and script, and compares the
// restore's whole command line as the child received it.
TEST_F(CBackupTaskTest, RestoreCommandLine) {
    runningBackup(settingsFor(873));
    release(0);
    ASSERT_TRUE(idle());
    // The code left by the backup would let the restore child exit at once, perhaps before the
    // loop below has seen it running.
    ASSERT_EQ(0, unlink(path("go").c_str()));
    RestoreParams params;
    params.mPathToRepository = "/backup/desk";
    params.mRestoreRootFolder = "/srv/target";
    params.mWholeFiles = true;
    task->startRestore(params);
    ASSERT_TRUE(loopUntil([&] { return task->currentState() == CBackupTask::State_Running && task->process(); }));
    // Until the new child has started, the file still holds the backup's arguments. The wait is
    // therefore for the restore target, which is the last argument, and not just for some content.
    ASSERT_TRUE(loopUntil([&] { return readFile(path("args")).find("/srv/target") != std::string::npos; }));
    // The shell's echo joins the arguments with single spaces and ends the line. The filters keep
    // the restore out of the agent's library, run and configuration folders. The slash added after
    // the repository path makes rsync copy the content of the folder and not the folder itself.
    const std::string expected =
        "-qrtO --modify-window=1 --links --perms --devices --specials --owner --group --numeric-ids --log-file=" +
        path("rsync.log") + " --whole-file -f - /Library/zovra-agent/*** -f - " + path("run") +
        "/*** -f - /etc/zovra/*** -f - /sys/*** -f - /proc/*** --timeout=600 --progress --nas-progress --include-from=" +
        path("run/FilterRules.txt") + " rsync://backup@127.0.0.1:873/backup/desk/ /srv/target\n";
    EXPECT_EQ(expected, readFile(path("args")));
    release(0);
    ASSERT_TRUE(idle());
    EXPECT_EQ(5, task->taskStatus().mRunStatus);
}

// The source is appended to the host part of the rsync link, so it must not be able to change what
// comes before it. Without a leading slash it would run on from the host or port, and "@" or ":"
// could be read as user or port separators. A ".." step would leave the named folder. The last
// case has a valid source and is refused for its target.
TEST_F(CBackupTaskTest, ARestoreSourceThatCouldMoveTheLinkIsRefused) {
    makeTask();
    connect(settingsFor(873));
    struct Case {
        const char* source;
        const char* target;
    } cases[] = {{".evil.example/m", "/"}, {"/m/../other", "/"}, {"/m@evil.example", "/"},
                 {"/m:22", "/"},          {"/m\nx", "/"},       {"/backup/desk", "/srv/../etc"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        RestoreParams params;
        params.mPathToRepository = c.source;
        params.mRestoreRootFolder = c.target;
        try {
            task->startRestore(params);
            // Reached when nothing was thrown. The try block is used in place of EXPECT_THROW
            // because the message is checked too.
            ADD_FAILURE() << "accepted";
        } catch (const Exception& e) {
            EXPECT_EQ("Invalid restore source", e.getMessage());
        }
        // The refusal must come before the task takes on the run. The following cases use the same
        // task and rely on it being idle.
        EXPECT_EQ(nullptr, task->currentTask());
        EXPECT_EQ(CBackupTask::State_Idle, task->currentState());
    }
    // The share of a backup goes through a check as well, but later: set() takes the value, and
    // building the arguments throws.
    CBackupSettings bad = settingsFor(873);
    bad.mShare = "backup@evil.example";
    task->set(bad, CServerStatus{true, ""});
    EXPECT_THROW(task->backupRsyncArgs(), Exception);
}

// Reads the running child's command line, environment and niceness from /proc while the script
// holds it still.
TEST_F(CBackupTaskTest, ThePasswordAndTheLowPriorityReachOnlyTheChild) {
    // Taken before the start, so that a priority change made in the agent's own process would show
    // up at the end.
    const int ownNice = getpriority(PRIO_PROCESS, 0);
    runningBackup(settingsFor(873));
    const std::string proc = "/proc/" + std::to_string(task->process()->GetPID());
    // Once the program runs (it writes its arguments first).
    ASSERT_TRUE(loopUntil([&] { return !readFile(path("args")).empty(); }));
    // The entries in this file are separated by zero bytes. Searching the whole string works
    // because std::string keeps them. Finding the program name first proves that the text is the
    // child's and not empty.
    std::string cmdline = readFile(proc + "/cmdline");
    ASSERT_NE(std::string::npos, cmdline.find("rsync.zovra"));
    EXPECT_EQ(std::string::npos, cmdline.find("secret")) << "readable by every local user";
    std::string environ = readFile(proc + "/environ");
    // The closing zero byte is part of the search, so the value has to be exactly this password
    // and not the start of a longer one.
    EXPECT_NE(std::string::npos, environ.find(std::string("RSYNC_PASSWORD=secret") + std::string(1, 0)));
    // The niceness is the 19th field of the stat line. Reading by blanks works because the program
    // name in field 2 contains none. After 19 reads, i from 0 to 18, the variable holds that
    // field; the value 19 is the lowest priority.
    std::istringstream stat(readFile(proc + "/stat"));
    std::string field;
    for (int i = 0; i < 19 && stat >> field; ++i) {
    }
    EXPECT_EQ("19", field) << "the child's niceness";
    EXPECT_EQ(ownNice, getpriority(PRIO_PROCESS, 0)) << "the agent keeps its own";
    release(0);
    ASSERT_TRUE(idle());
}

TEST_F(CBackupTaskTest, WithoutAFinalMessageTheRunEndsFiveSecondsAfterTheChild) {
    // Created before the task, so that the task's timer runs on this clock and the wait can be
    // skipped.
    FakeClock clock = FakeClock::followingSystem();
    runningBackup(settingsFor(873));
    release(0);
    // The child has ended but no final message came, so the task holds in this state with its
    // timer set.
    ASSERT_TRUE(loopUntil([&] { return task->currentState() == CBackupTask::State_FinalStats; }));
    EXPECT_EQ(5u, task->timerSeconds());
    // Opened after the child's end, so the captured text covers just the wait and its expiry.
    TraceCapture trace(DLOG_DEBUG);
    clock.advance(5);
    ASSERT_TRUE(idle());
    EXPECT_NE(std::string::npos, trace.captured().find("No final stats received"));
    // The missing message does not change the outcome: exit code 0 still counts as success.
    EXPECT_EQ(5, task->taskStatus().mRunStatus);
}

// The scripted child is never released here, so the reset has to end the run by itself. The run
// then counts as stopped (status 8), with a single 50012 event and no 50011, which is the event of
// a successful run.
TEST_F(CBackupTaskTest, AResetEndsTheRunAsStopped) {
    runningBackup(settingsFor(873));
    // The id has to be saved first, as the reset registers the backup task again under another
    // one.
    const int oldId = task->backupTask().id();
    task->reset();
    ASSERT_TRUE(idle());
    EXPECT_EQ(8, task->taskStatus().mRunStatus);
    EXPECT_EQ(1, events(50012));
    EXPECT_NE(std::string::npos, lastDetails(50012).find("resultCode:stopped"));
    EXPECT_EQ(0, events(50011));
    EXPECT_EQ(0, task->GetLastRunTime(true)) << "a reset is no successful run";
    EXPECT_NE(oldId, task->backupTask().id()) << "registered anew";
}

// ---- messages and outcomes ---------------------------------------------------

TEST_F(CBackupTaskTest, ProgressAndStatsMessages) {
    // The messages are fed in by hand while the child is held, so the numbers come from these
    // lines alone.
    runningBackup(settingsFor(873));
    // The values expected after each line. The steps build on each other, so a dropped line has to
    // repeat the row before it. The percentage is synced bytes over total size, cut to a whole
    // number: 500 of 4200 is 11, and 700 of 4200 is 16. Where a progress line lacks the trailing
    // fields, synced bytes follow the bytes done; with them, they take their own value, as in 600
    // done and 700 synced.
    struct Step {
        const char* line;
        bool collecting;
        int64_t totalFiles, totalSize, filesDone, bytesDone, syncedBytes;
        int percentage;
    } steps[] = {
        {"3;1;0;0;40;0;4000;0", true, 40, 4000, 0, 0, 0, 0},    // stats while collecting
        {"1;1;5;0;50;500;5000;0;0", true, 40, 4000, 5, 500, 500, 0},  // no totals before the final one
        {"3;-1;0;0;42;0;4200;0", false, 42, 4200, 5, 500, 500, 11},   // the last stats end the collection
        {"3;-1;0;0;99;0;9900;0", false, 42, 4200, 5, 500, 500, 11},   // later stats change nothing
        {"1;1;6;0;50;600;5000;0;0;6;700;a.txt", false, 42, 4200, 6, 600, 700, 16},
        {"1;1;6;0", false, 42, 4200, 6, 600, 700, 16},                // too short: dropped
        {";;1;;1;7;0;50;700;5000;0;0", false, 42, 4200, 7, 700, 700, 16},  // empty fields dropped
        {"9;1;2;3;4;5;6;7;8", false, 42, 4200, 7, 700, 700, 16},        // unknown type
        {"x;1;2;3;4;5;6;7;8", false, 42, 4200, 7, 700, 700, 16},        // no number
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.line);
        msg(s.line);
        const RepliTaskStatus& st = task->taskStatus();
        EXPECT_EQ(s.collecting, st.mCollecting);
        EXPECT_EQ(s.totalFiles, st.mTotalFiles);
        EXPECT_EQ(s.totalSize, st.mTotalSize);
        EXPECT_EQ(s.filesDone, st.mFilesDone);
        EXPECT_EQ(s.bytesDone, st.mBytesDone);
        EXPECT_EQ(s.syncedBytes, st.mSyncedBytes);
        // Works on a copy because getPercentage can raise the total size in the record it is
        // called on. The task's own record must stay as the messages left it.
        RepliTaskStatus copy = st;
        EXPECT_EQ(s.percentage, copy.getPercentage());
    }
    // The final message takes the grown totals and ends the wait for it.
    msg("1;-1;50;0;50;5000;5000;0;0;50;5000;z");
    EXPECT_TRUE(task->taskStatus().mFinished);
    // The total was 42 from the last stats line; the 50 comes from the final message.
    EXPECT_EQ(50, task->taskStatus().mTotalFiles);
    EXPECT_EQ(4, task->taskStatus().mMaxRetries) << "a final message with files done allows one more retry";
    release(0);
    ASSERT_TRUE(idle());
    EXPECT_EQ(5, task->taskStatus().mRunStatus);
    EXPECT_EQ(1, events(50013));
    EXPECT_EQ(1, events(50011));
}

TEST_F(CBackupTaskTest, FailureMessagesWriteAtMostAHundredEvents) {
    // Feeds one failure line of each form and then goes past the limit. The second field of a type
    // 2 line is an error number, shown as text if known and as the bare number if not (77). A type
    // 4 line ends in a detail, shown in brackets unless its code is 0. A quoted path ends at the
    // closing quote, so the text after it is dropped.
    runningBackup(settingsFor(873));
    // The storage root ("/") is cut off the client's paths, not the server's.
    struct Case {
        const char* line;
        int code;
        const char* fileName;
        const char* path;
        const char* message;
    } cases[] = {
        {"2;13;\"/home/u/a b.txt\";open failed", 20043, "a b.txt", "path:home/u ", "open failed (Permission denied)"},
        {"2;2;/home/u/gone;stat", 20043, "gone", "path:home/u ", "stat (File does not exist)"},
        {"2;12;/x/y;m", 20043, "y", "path:x ", "m (Out of memory)"},
        {"2;26;/x/busy;m", 20043, "busy", "path:x ", "m (File is busy)"},
        {"2;77;/x/odd;m", 20043, "odd", "path:x ", "m (77)"},
        {"4;3;\"/srv/q.txt\" trailing;refused;quota", 20043, "q.txt", "path:/srv ", "refused (quota)"},
        {"4;0;/srv/r.txt;refused;detail", 20043, "r.txt", "path:/srv ", "refused"},
        // No folder: the record lacks its path and the builder writes its own.
        {"2;5;plain;read", 30005, "", "Field:path", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Counting before and after shows that the line wrote exactly one event, whatever the
        // earlier cases left in the log.
        const long long before = events(c.code);
        msg(c.line);
        ASSERT_EQ(before + 1, events(c.code));
        const std::string details = lastDetails(c.code);
        // The row without a folder has no file name to look for.
        if (*c.fileName) {
            EXPECT_NE(std::string::npos, details.find(std::string("filename:") + c.fileName)) << details;
        }
        EXPECT_NE(std::string::npos, details.find(c.path)) << details;
        // An empty expected message is found in every text, so the last row really checks just the
        // note about its path.
        EXPECT_NE(std::string::npos, details.find(c.message)) << details;
    }
    msg("2;13;/x");  // short: dropped, not counted
    for (int i = 0; i < 100; ++i) msg("2;13;/x/f" + std::to_string(i) + ";m");
    EXPECT_EQ(99, events(20043)) << "the 101st failure writes no event";
    // Exit code 23 ends the run with warnings: status 9, an empty message and the 50014 event.
    release(23);
    ASSERT_TRUE(idle());
    EXPECT_EQ(9, task->taskStatus().mRunStatus);
    EXPECT_EQ("", task->taskStatus().mMessage);
    EXPECT_EQ(1, events(50014));
}

TEST_F(CBackupTaskTest, StockRsyncLogLinesBecomeFileEvents) {
    CBackupSettings s = settingsFor(873);
    // This level adds --log-file to the command line, and with it the log is read.
    s.mLogFilesLevel = 0;
    runningBackup(s);
    // The script writes no log, so the test does, before the child is released and the run ends.
    // New, changed and deleted files each give an event, and so does a file without a folder. The
    // line for the folder itself gives none, hence 4 events from 5 lines.
    std::ofstream(path("rsync_log_file.txt"))
        << "2026/01/01 10:00:00 [12] f+++++++++ home/u/new.txt\n"
        << "2026/01/01 10:00:00 [12] f.st...... home/u/changed.txt  \n"
        << "2026/01/01 10:00:00 [12] deleting   home/u/old.txt\n"
        << "2026/01/01 10:00:00 [12] cd+++++++++ home/u/\n"
        << "2026/01/01 10:00:00 [12] f+++++++++ top.txt\n";
    release(0);
    ASSERT_TRUE(idle());
    EXPECT_EQ(4, events(20007));
    EXPECT_NE(std::string::npos, lastDetails(20007).find("top.txt"));
    EXPECT_NE(0, access(path("rsync_log_file.txt").c_str(), F_OK)) << "the log is removed";
}

TEST_F(CBackupTaskTest, ExitCodeTable) {
    // Codes 10, 20 and 30 (connection, signal, timeout) may be retried; the others listed may not.
    // The cast turns -1 into the largest unsigned value, which must end up as an unknown error
    // like 31.
    struct Case {
        unsigned code;
        const char* message;
        int status;
        bool retryable;
    } cases[] = {
        {0, "Completed successfully", 5, false},
        {1, "Internal Error: Rsync Syntax Error", 6, false},
        {10, "Error in network connection", 6, true},
        {20, "Terminated by signal", 6, true},
        {23, "", 9, false},
        {24, "Some files vanished", 9, false},
        {30, "Timeout during sending/receiving data", 6, true},
        {31, "Unknown error", 6, false},
        {103, "Too many concurrent backups", 6, false},
        {105, "Unauthorized to write to remote share", 6, false},
        {static_cast<unsigned>(-1), "Unknown error", 6, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // The outputs start with values that no case expects, so one that the function fails to
        // set is noticed. This also shows that code 23 really clears the message.
        std::string message = "x";
        E_TaskRunningStatus status = -1;
        bool retryable = !c.retryable;
        CBackupTask::exitCodeOutcome(c.code, message, status, retryable);
        EXPECT_EQ(c.message, message);
        EXPECT_EQ(c.status, status);
        EXPECT_EQ(c.retryable, retryable);
    }
    // The delay grows with the retry number: 0, 60 and 300 seconds, then 900 from the third on. A
    // negative number also gets 900.
    EXPECT_EQ((std::vector<int>{0, 60, 300, 900, 900, 900}),
              (std::vector<int>{CBackupTask::getRetryDelay(0), CBackupTask::getRetryDelay(1),
                                CBackupTask::getRetryDelay(2), CBackupTask::getRetryDelay(3),
                                CBackupTask::getRetryDelay(7), CBackupTask::getRetryDelay(-1)}));
}

TEST_F(CBackupTaskTest, AnUnknownExitCodeFailsTheRun) {
    runningBackup(settingsFor(873));
    release(31);
    ASSERT_TRUE(idle());
    EXPECT_EQ(6, task->taskStatus().mRunStatus);
    EXPECT_EQ("Unknown error", task->taskStatus().mMessage);
    EXPECT_EQ(1, events(50012));
    // One start and one stop: code 31 is not retryable, so no second run follows.
    EXPECT_EQ(1, runs.starts);
    EXPECT_EQ(1, runs.stops);
}

// ---- status record -------------------------------------------------------------

TEST_F(CBackupTaskTest, ResultTexts) {
    // Each case fills a new record and gives the two texts expected for it. The remaining amounts
    // are total minus synced: 3 - 1 = 2 files and 3072 - 1024 = 2048 bytes, shown as 2.00KB. The
    // count of a completed backup includes files from before: mPrevFiles 1 and mFilesDone 1 make 2
    // out of 2.
    struct Case {
        const char* name;
        bool inProgress, restore;
        std::function<void(RepliTaskStatus&)> fill;
        const char* statusText;
        const char* displayMsg;
    } cases[] = {
        {"collecting", true, false, [](RepliTaskStatus& s) { s.mCollecting = true; s.mTotalFiles = 3; s.mTotalSize = 2048; },
         "Collecting information", "3 files, 2.00KB"},
        {"backing up one", true, false,
         [](RepliTaskStatus& s) { s.mTotalFiles = 3; s.mTotalSize = 3072; s.mSyncedFiles = 1; s.mSyncedBytes = 1024; },
         "Backing up files", "1 file, 1.00KB backed up (2 files, 2.00KB remaining)"},
        {"backing up none", true, false, [](RepliTaskStatus& s) { s.mTotalFiles = 1; },
         "Backing up files", "0 files, 0 bytes backed up (1 file, 0 bytes remaining)"},
        {"restoring", true, true, [](RepliTaskStatus& s) { s.mFilesDone = 1; s.mBytesDone = 10; },
         "Restoring files", "Restored 1 files, 10 bytes"},
        {"idle", false, false, [](RepliTaskStatus& s) { s.mMessage = "m"; }, "Idle", "m"},
        {"completed", false, false,
         [](RepliTaskStatus& s) { s.mRunStatus = 5; s.mPrevFiles = 1; s.mFilesDone = 1; s.mTotalFiles = 2; s.mBytesDone = 5; },
         "Completed successfully", "Backed up 2 files out of 2. Transferred 5 bytes"},
        {"restored", false, true, [](RepliTaskStatus& s) { s.mRunStatus = 5; s.mFilesDone = 1; s.mTotalFiles = 1; },
         "Completed successfully", "Restored 1 file out of 1. Transferred 0 bytes"},
        {"failed", false, false, [](RepliTaskStatus& s) { s.mRunStatus = 6; s.mMessage = "why"; }, "Backup failed", "why"},
        {"stopped", false, true, [](RepliTaskStatus& s) { s.mRunStatus = 8; }, "Restore stopped at user's request", ""},
        {"warnings", false, false, [](RepliTaskStatus& s) { s.mRunStatus = 9; s.mFailedFiles = 1; },
         "completed with warnings", "Failed backing up 1 file"},
        {"warnings with text", false, false, [](RepliTaskStatus& s) { s.mRunStatus = 9; s.mMessage = "vanished"; },
         "completed with warnings", "vanished"},
    };
    makeTask();  // the schema's texts
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RepliTaskStatus st;
        c.fill(st);
        std::string text;
        DataSet result = st.getResultDS(c.inProgress, c.restore, text);
        EXPECT_EQ(c.statusText, text);
        EXPECT_STREQ(c.displayMsg, result.get("displayMsg").value(""));
        // The synced counters are part of the result just while a run is in progress.
        EXPECT_EQ(c.inProgress, result.isExist("syncedFiles"));
    }
    RepliTaskStatus st;
    EXPECT_EQ(0, st.getPercentage());
    EXPECT_EQ(1, st.mTotalSize) << "an empty total becomes 1";
    st.mBytesDone = 10;
    st.mSyncedBytes = 5;
    // The total of 1 is first raised to the 10 bytes done, and 5 synced bytes of 10 give 50.
    EXPECT_EQ(50, st.getPercentage()) << "the total never falls below the bytes done";
    st.mCollecting = true;
    EXPECT_EQ(0, st.getPercentage());
    // mCollecting is still set at this point, so the finished flag has to win over it.
    st.mFinished = true;
    EXPECT_EQ(100, st.getPercentage());
}

// ---- start conditions --------------------------------------------------------

TEST_F(CBackupTaskTest, StartConditions) {
    makeTask();
    // Turns the exception into its text. An empty string means that the start is allowed.
    auto refusal = [&](bool restore) -> std::string {
        try {
            task->checkStart(restore);
            return "";
        } catch (const Exception& e) {
            return e.getMessage();
        }
    };
    EXPECT_EQ("Not connected to service", refusal(false));
    EXPECT_EQ("Not connected to service", refusal(true));
    CBackupSettings s = settingsFor(873);
    // The server's refusal holds back backups, but a restore may still start.
    task->set(s, CServerStatus{false, "Server is busy"});
    task->setConnStatus(true, false, "127.0.0.1", "");
    EXPECT_EQ("Server is busy", refusal(false));
    EXPECT_EQ("", refusal(true));
    s.mEnabled = false;
    task->set(s, CServerStatus{true, ""});
    EXPECT_EQ("Backup is disabled", refusal(false));
    EXPECT_FALSE(task->backupTask().isEnabled());
    s.mEnabled = true;
    task->set(s, CServerStatus{true, ""});
    // The first status is for backups and the second for restores, each with its own reason. The
    // backup's reason is also kept on the task, where it is read below.
    task->setExtStatus(CBackupExternalStatus{false, "Paused while disk-level backup is running"},
                       CBackupExternalStatus{false, "Cannot restore files while disk-level backup is running"});
    EXPECT_EQ("Paused while disk-level backup is running", refusal(false));
    EXPECT_EQ("Cannot restore files while disk-level backup is running", refusal(true));
    EXPECT_EQ("Paused while disk-level backup is running", task->backupTask().mDisableReason);
    // A default status allows the start, so this lifts both holds.
    task->setExtStatus(CBackupExternalStatus{}, CBackupExternalStatus{});
    EXPECT_EQ("", refusal(false));
    EXPECT_TRUE(task->backupTask().isEnabled());
}

TEST_F(CBackupTaskTest, ARunningTaskRefusesOtherStarts) {
    runningBackup(settingsFor(873));
    auto refusal = [&](bool restore) -> std::string {
        try {
            task->checkStart(restore);
            return "";
        } catch (const Exception& e) {
            return e.getMessage();
        }
    };
    EXPECT_EQ("Backup is already running", refusal(false));
    EXPECT_EQ("Cannot restore while backup is running", refusal(true));
    EXPECT_FALSE(task->restoreTask().isEnabled()) << "the other task is held back";
    // A schedule-only change keeps the run going.
    CBackupSettings s = settingsFor(873);
    // The settings are otherwise the same as those the run was started with.
    s.mSchedule = DataSet::fromXML("<obj><att id=\"mode\"><val>daily</val></att></obj>");
    task->set(s, CServerStatus{true, ""});
    EXPECT_EQ(CBackupTask::State_Running, task->currentState());
    // Any other change stops it.
    s.mSubdir = "other";
    // The schedule was already handed over above, so the subfolder is the one difference that
    // set() finds.
    task->set(s, CServerStatus{true, ""});
    release(0);
    ASSERT_TRUE(idle());
    // Stopped wins over the exit code: the script was told to exit with 0, yet the run does not
    // count as a success.
    EXPECT_EQ(8, task->taskStatus().mRunStatus);
    EXPECT_TRUE(task->restoreTask().isEnabled());
}

}  // namespace
