/*
 * Starts a small helper program through the process-starting calls and judges them by the helper's
 * output, exit status and side effects. The helper's first argument picks what it does. Most
 * output checks go through runHelperOutput, which gives the child a pipe as its stdout, drops its
 * own write end and reads to the end. Several tests alter state shared by the whole process, such
 * as signal handlers, environment, working folder or the dry-run switch, and put it back before
 * they end because later tests in the same process would see it. Tests that change user ids skip
 * themselves unless run as root.
 */
#include "libagent/ProcessStart.h"

#include "tests/support/Eventually.h"
#include "tests/support/SourceTree.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <filesystem>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string gHelperPath = builtPath(ZOVRA_CHILD_HELPER);
// Points into the buffer of gHelperPath, so it has to stay below it: objects in one source file
// are initialised in the order they are defined.
const char* const kHelper = gHelperPath.c_str();

// Reads everything a child wrote into a pipe, once the child has ended.
std::string drain(int fd) {
    std::string out;
    char buf[512];
    // read gives 0 only once no process holds a write end open, so a caller that still has its own
    // write end would block here for ever. An error also ends the loop, and the text read so far
    // is returned.
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

struct Pipe {
    // A value of -1 marks an end that is not open, which the destructor and closeWrite skip.
    int fds[2] = {-1, -1};
    // Closed on exec, as the daemon's own descriptors are.
    Pipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0); }
    ~Pipe() {
        closeWrite();
        if (fds[0] >= 0) close(fds[0]);
    }
    void closeWrite() {
        if (fds[1] >= 0) close(fds[1]);
        // Forgetting the number makes a second call harmless. Without this the destructor would
        // close the number again, and by then it might belong to another file.
        fds[1] = -1;
    }
};

// How a test starts the helper.
struct Start {
    bool wait = true;
    // Both pointers are only borrowed, so what they point to has to outlive the start.
    const posix_credentials* creds = nullptr;
    const RSExecExtras* extras = nullptr;
};

Start runAs(const posix_credentials* creds) {
    Start start;
    start.creds = creds;
    return start;
}

// Runs the helper with its stdout in a pipe and returns what it printed; a
// start that does not wait is waited for here.
std::string runHelperOutput(std::vector<const char*> args, int* status, const Start& start = {}) {
    Pipe p;
    std::vector<char*> argv{const_cast<char*>(kHelper)};
    for (const char* a : args) argv.push_back(const_cast<char*>(a));
    // The argument array carries no count; the null pointer marks its end.
    argv.push_back(nullptr);
    int pid = 0;
    // A waiting start returns only after the child has ended, and nobody reads the pipe until
    // then. The helper's output must therefore fit into the pipe's buffer, or both sides would
    // wait for each other.
    EXPECT_EQ(RSDoExecAndWaitArgv(kHelper, argv.data(), {0, p.fds[1]}, start.wait, &pid, status, start.creds,
                                  false, start.extras),
              0);
    // This has to come before drain, which would otherwise never see the end of the pipe.
    p.closeWrite();
    std::string out = drain(p.fds[0]);
    // The output is read before the child is waited for, so here a child that prints more than the
    // pipe holds can still finish.
    if (!start.wait) {
        int raw = 0;
        // A signal handled by the test process may interrupt waitpid; only that error is tried
        // again.
        while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
        }
        // A child ended by a signal has no exit status and is reported as -1, which no real status
        // (0 to 255) can equal.
        if (status) *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }
    return out;
}

// The descriptors of this process that a program it executes inherits.
std::set<int> inheritableDescriptors() {
    std::set<int> fds;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        const int flags = fcntl(fd, F_GETFD);
        // The listing also shows the descriptor that reads the directory itself. That one is
        // opened close-on-exec, so the flag test leaves it out.
        if (flags >= 0 && !(flags & FD_CLOEXEC)) fds.insert(fd);
    }
    return fds;
}

// Reading stops at the first word that is not a number, and repeated numbers count once: "0 1 1 2"
// gives {0, 1, 2}.
std::set<int> numbersIn(const std::string& text) {
    std::set<int> numbers;
    std::istringstream in(text);
    for (int n; in >> n;) numbers.insert(n);
    return numbers;
}

// A killed child keeps its process id as a zombie until it is waited for, so tests call this
// before they check that the id is gone.
void reap(pid_t pid) {
    int raw;
    while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

TEST(ProcessStartTest, SystemReportsExitStatusOrMinusOne) {
    // The shell itself answers 127 for a command it cannot find. In the last case the shell kills
    // itself, so there is no exit status to pass on and the result is -1.
    struct {
        const char* line;
        int expected;
    } cases[] = {
        {"exit 0", 0},
        {"exit 4", 4},
        {"no_such_command_zovra_test", 127},
        {"kill -9 $$", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(RSSystem(c.line), c.expected) << c.line;
}

TEST(ProcessStartTest, WaitingStartGivesExitStatus) {
    int status = -1;
    // The argument list is variadic and ends at the first null pointer; the cast gives that
    // pointer the same type as the other arguments.
    EXPECT_EQ(RSExecAndWait(kHelper, &status, "exit", "3", static_cast<const char*>(nullptr)), 0);
    EXPECT_EQ(status, 3);

    status = -1;
    // A program that cannot be executed still counts as a completed call: the result is 0 and the
    // failure shows only as status 127, as a shell would report it.
    EXPECT_EQ(RSExecAndWait("/nonexistent/zovra-program", &status,
                            static_cast<const char*>(nullptr)),
              0);
    EXPECT_EQ(status, 127);

    // A child ended by a signal is a failed call.
    EXPECT_EQ(RSExecAndWait(kHelper, &status, "raise", "9", static_cast<const char*>(nullptr)), 1);
}

TEST(ProcessStartTest, BangPathIsAnOrdinaryProgramNotADryRunSwitch) {
    int status = -1;
    // Status 127 shows that the path was tried literally, mark included. The two checks after it
    // show that dry run stayed off and that commands still run.
    EXPECT_EQ(RSExecAndWait("!/bin/true", &status, static_cast<const char*>(nullptr)), 0);
    EXPECT_EQ(status, 127);
    EXPECT_FALSE(RSExecDryRun());
    EXPECT_EQ(RSSystem("exit 5"), 5);
}

TEST(ProcessStartTest, DryRunStartsNothingUntilSwitchedOff) {
    TempDir dir;
    std::string marker = dir / "ran";
    // The switch holds for the whole process, so it must be off again before the test ends or
    // later tests would start nothing.
    RSSetExecDryRun(true);
    int status = 0;
    EXPECT_EQ(RSExecAndWait("/usr/bin/touch", &status, marker.c_str(),
                            static_cast<const char*>(nullptr)),
              1);
    EXPECT_EQ(RSExecAndCont("/usr/bin/touch", nullptr, marker.c_str(),
                            static_cast<const char*>(nullptr)),
              1);
    // RSSystem reports a start that was held back as -1, while the other calls return 1. A plain
    // "exit 0" would give 0 if it had really run.
    EXPECT_EQ(RSSystem("exit 0"), -1);
    RSSetExecDryRun(false);
    EXPECT_FALSE(std::filesystem::exists(marker));
    // The same command now creates the file, which proves that the switch, and not a wrong path,
    // kept it away before.
    EXPECT_EQ(RSExecAndWait("/usr/bin/touch", &status, marker.c_str(),
                            static_cast<const char*>(nullptr)),
              0);
    EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST(ProcessStartTest, ChildGetsDefaultSignalsAndItsOwnGroup) {
    struct sigaction ignore {}, old {};
    // An ignored signal normally stays ignored across exec, so this setting would pass to the
    // child unless the start puts the default back.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old), 0);
    sigset_t term, oldMask;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &oldMask), 0);

    int status = -1;
    // The waiting call gives the child the caller's mask back; SIGTERM stays
    // blocked here because the caller blocked it.
    std::string out = runHelperOutput({"setup"}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "dfl dfl dfl blocked leader\n");

    // With the old mask back, the same helper call has to print "open" where it printed "blocked"
    // before.
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &oldMask, nullptr), 0);
    ASSERT_EQ(sigaction(SIGPIPE, &old, nullptr), 0);
    out = runHelperOutput({"setup"}, &status);
    EXPECT_EQ(out, "dfl dfl dfl open leader\n");
}

TEST(ProcessStartTest, RedirectionsThroughDescriptors) {
    Pipe in, out;
    const char text[] = "line one\nline two\n";
    // The final null byte is left out. The text is far smaller than the pipe's buffer, so the
    // write completes although nobody reads yet.
    ASSERT_EQ(write(in.fds[1], text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
    // The child copies its input until end of file, which comes only after this write end is
    // closed.
    in.closeWrite();
    int status = -1;
    EXPECT_EQ(RSExecAndWaitRedirect(kHelper, in.fds[0], out.fds[1], &status, "cat",
                                    static_cast<const char*>(nullptr)),
              0);
    EXPECT_EQ(status, 0);
    out.closeWrite();
    EXPECT_EQ(drain(out.fds[0]), text);

    // With the flag set, the child's error line lands in the pipe; without it the pipe stays
    // empty, although stdout is still redirected there.
    struct {
        bool redirectStderr;
        const char* expected;
    } cases[] = {{true, "to-err\n"}, {false, ""}};
    for (const auto& c : cases) {
        Pipe p;
        // This form takes the arguments without the program path and without a closing null, so
        // their number, 2, is passed along.
        const char* args[] = {"stderr", "to-err"};
        int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(devnull, 0);
        // Keep the test's own stderr clean when the child's is not redirected.
        int savedErr = dup(STDERR_FILENO);
        ASSERT_EQ(dup2(devnull, STDERR_FILENO), STDERR_FILENO);
        int rc = RSDoExecAndWaitRedirectErr(kHelper, args, 2, 0, p.fds[1], true, nullptr, &status,
                                            c.redirectStderr);
        // savedErr is the only remaining hold on the real stderr, so it is copied back before it
        // is closed.
        ASSERT_EQ(dup2(savedErr, STDERR_FILENO), STDERR_FILENO);
        close(savedErr);
        close(devnull);
        EXPECT_EQ(rc, 0);
        p.closeWrite();
        EXPECT_EQ(drain(p.fds[0]), c.expected) << c.redirectStderr;
    }
}

TEST(ProcessStartTest, FileRedirectionTruncatesOutputAndCreatesItPrivate) {
    TempDir dir;
    dir.writeFile("in.txt", "fresh\n");
    // The old text is longer than the new one, so a file that was not truncated would keep a tail
    // after "fresh".
    dir.writeFile("out.txt", "stale text that is much longer than the new output\n");
    std::string in = dir / "in.txt", out = dir / "out.txt";
    int status = -1;
    EXPECT_EQ(RSExecAndWaitRedirectFileName(kHelper, in.c_str(), out.c_str(), &status, "cat",
                                            static_cast<const char*>(nullptr)),
              0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(dir.readFile("out.txt"), "fresh\n");

    std::string created = dir / "new.txt";
    EXPECT_EQ(RSExecAndWaitRedirectFileName(kHelper, nullptr, created.c_str(), &status, "print",
                                            "x", static_cast<const char*>(nullptr)),
              0);
    EXPECT_EQ(dir.readFile("new.txt"), "x\n");
    struct stat st;
    ASSERT_EQ(stat(created.c_str(), &st), 0);
    // The mask keeps the permission bits only. A file created with 0666 under the common umask 022
    // would show 0644 here, so 0600 has to be asked for explicitly.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Not waiting: standard error goes to the file too.
    std::string contOut = dir / "cont.txt";
    EXPECT_EQ(RSExecAndContRedirectFileName(kHelper, nullptr, contOut.c_str(), nullptr, "stderr",
                                            "err-line", static_cast<const char*>(nullptr)),
              0);
    // The call returns while the child may still be running, so the test polls until the text has
    // arrived.
    EXPECT_TRUE(agenttest::eventually([&] { return !dir.readFile("cont.txt").empty(); }));
    EXPECT_EQ(dir.readFile("cont.txt"), "err-line\n");
}

TEST(ProcessStartTest, OverlappingWaitsIgnoreInterruptsUntilTheLastEnds) {
    struct sigaction mine {}, old {};
    // An own handler can be told apart from both SIG_IGN and SIG_DFL, so the last check proves
    // that this very handler came back.
    mine.sa_handler = [](int) {};
    ASSERT_EQ(sigaction(SIGINT, &mine, &old), 0);
    // A null new action only reads the setting. Signal handlers belong to the process, so this
    // thread sees what the waiting threads have changed.
    auto current = [] {
        struct sigaction now {};
        sigaction(SIGINT, nullptr, &now);
        return now.sa_handler;
    };

    TempDir dir;
    // Each child creates its "-started" file to announce itself and then waits for the other file,
    // which lets the test decide the order in which they end.
    std::string a = dir / "a", b = dir / "b", aStarted = dir / "a-started", bStarted = dir / "b-started";
    std::thread first([&] { EXPECT_EQ(RSExecAndWait(kHelper, nullptr, "wait-file", a.c_str(), aStarted.c_str(),
                                                    static_cast<const char*>(nullptr)),
                                      0); });
    std::thread second([&] { EXPECT_EQ(RSExecAndWait(kHelper, nullptr, "wait-file", b.c_str(), bStarted.c_str(),
                                                     static_cast<const char*>(nullptr)),
                                       0); });
    // A child runs only once its call has begun: both waits overlap from here.
    EXPECT_TRUE(agenttest::eventually(
        [&] { return access(aStarted.c_str(), F_OK) == 0 && access(bStarted.c_str(), F_OK) == 0; }));
    EXPECT_EQ(current(), SIG_IGN);
    dir.writeFile("b", "");
    second.join();
    // One call is over but the other still waits, so the handler must not be back yet.
    EXPECT_EQ(current(), SIG_IGN);
    dir.writeFile("a", "");
    first.join();
    EXPECT_EQ(current(), mine.sa_handler);
    ASSERT_EQ(sigaction(SIGINT, &old, nullptr), 0);
}

TEST(ProcessStartTest, CollectChildReportsExitAndSignal) {
    int pid = 0;
    const char* sleepArgs[] = {"sleep"};
    ASSERT_EQ(RSDoExecAndWait(kHelper, sleepArgs, 1, 0, 0, false, &pid, nullptr), 0);
    int signalled = -1, got = 0, exitStatus = -1, sig = -1;
    // The result is 0 only when this call has reaped the child. A child that is still running
    // gives 1.
    EXPECT_EQ(RSCollectChildProcess(pid, &signalled, &got, &exitStatus, &sig), 1);
    EXPECT_EQ(RSSignalProcess(pid, SIGKILL), 0);
    // A signal takes effect some time after it was sent, so collecting is repeated until it
    // succeeds.
    ASSERT_TRUE(
        agenttest::eventually([&] { return RSCollectChildProcess(pid, &signalled, &got, &exitStatus, &sig) == 0; }));
    EXPECT_EQ(signalled, 1);
    EXPECT_EQ(sig, SIGKILL);
    EXPECT_EQ(got, pid);
    // Already reaped: no such child any more.
    EXPECT_EQ(RSCollectChildProcess(pid, nullptr, nullptr, nullptr, nullptr), 1);
    // Signal 0 delivers nothing and only asks whether the process exists.
    EXPECT_EQ(RSSignalProcess(pid, 0), 1);

    const char* exitArgs[] = {"exit", "5"};
    ASSERT_EQ(RSDoExecAndWait(kHelper, exitArgs, 2, 0, 0, false, &pid, nullptr), 0);
    ASSERT_TRUE(
        agenttest::eventually([&] { return RSCollectChildProcess(pid, &signalled, &got, &exitStatus, nullptr) == 0; }));
    // signalled still held 1 from the first child, so the 0 was written by this call. It tells the
    // caller to read exitStatus and not the signal number.
    EXPECT_EQ(signalled, 0);
    EXPECT_EQ(exitStatus, 5);
}

TEST(ProcessStartTest, GetProcessIdMatchesTheExecutableExactly) {
    // A private copy, so that helpers run by parallel tests cannot match.
    TempDir dir;
    std::string copy = dir / "zovra-find-me";
    std::filesystem::copy_file(kHelper, copy);
    ASSERT_EQ(chmod(copy.c_str(), 0700), 0);

    // 0 stands for "not running".
    EXPECT_EQ(getProcessId(copy.c_str(), true), 0);
    int pid = 0;
    const char* args[] = {"sleep"};
    ASSERT_EQ(RSDoExecAndWait(copy.c_str(), args, 1, 0, 0, false, &pid, nullptr), 0);
    pid_t found = 0;
    // Between fork and exec the child still shows the test's own executable, so the copy's path
    // may turn up a little after the start returns.
    EXPECT_TRUE(agenttest::eventually([&] { return (found = getProcessId(copy.c_str(), true)) != 0; }));
    EXPECT_EQ(found, pid);
    EXPECT_EQ(getProcessId(copy.c_str(), false), pid);
    EXPECT_EQ(getProcessId("zovra-find-me", true), pid);

    // Near misses: the full path without its last letter, the start and the end of the file name,
    // an empty name, and the name with shell text after it. Only a whole path or a whole file name
    // counts as a match.
    struct {
        std::string name;
    } nonMatches[] = {{copy.substr(0, copy.size() - 1)}, {"zovra-find"}, {"find-me"}, {""},
                      {"zovra-find-me; touch x"}};
    for (const auto& c : nonMatches) EXPECT_EQ(getProcessId(c.name.c_str(), true), 0) << c.name;

    // findRunning hands back the running one instead of starting another.
    int again = 0;
    // These arguments would make a newly started copy exit at once under another process id, so
    // getting the old id back shows that none was started.
    std::vector<char*> argv{copy.data(), const_cast<char*>("exit"), const_cast<char*>("0"),
                            nullptr};
    EXPECT_EQ(RSDoExecAndWaitArgv(copy.c_str(), argv.data(), {}, false, &again, nullptr, nullptr, true), 0);
    EXPECT_EQ(again, pid);

    ASSERT_EQ(RSSignalProcess(pid, SIGKILL), 0);
    reap(pid);
    EXPECT_EQ(getProcessId(copy.c_str(), true), 0);
}

TEST(ProcessStartTest, PriorityOfAChild) {
    int pid = 0;
    const char* args[] = {"sleep"};
    ASSERT_EQ(RSDoExecAndWait(kHelper, args, 1, 0, 0, false, &pid, nullptr), 0);
    errno = 0;
    int inherited = getpriority(PRIO_PROCESS, 0);
    // Nice values run from -20 to 19, so 99 cannot pass for a value the call has filled in.
    int old = 99;
    // Raising the nice value needs no privilege, so this works for an ordinary user as long as the
    // test itself runs at 15 or below.
    EXPECT_EQ(ZVSetProcessPrioriry(pid, 15, &old), 0);
    EXPECT_EQ(old, inherited);
    errno = 0;
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(pid)), 15);
    ASSERT_EQ(RSSignalProcess(pid, SIGKILL), 0);
    reap(pid);
    // The process is gone, so the call fails with 1, whether or not the caller asks for the old
    // value.
    EXPECT_EQ(ZVSetProcessPrioriry(pid, 10, &old), 1);
    EXPECT_EQ(ZVSetProcessPrioriry(pid, 10, nullptr), 1);
}

TEST(ProcessStartTest, RunAsUserTakesItsIdentity) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    gid_t groups[] = {4, 65534};
    // The fields are user id, group id, number of supplementary groups and their list. The helper
    // prints them in that order without the number, hence "65534 65534 4 65534".
    posix_credentials creds{65534, 65534, 2, groups};
    int status = -1;
    EXPECT_EQ(runHelperOutput({"ids"}, &status, runAs(&creds)), "65534 65534 4 65534\n");
    EXPECT_EQ(status, 0);

    // An empty group list must also clear the groups inherited from root; any left over would be
    // printed after "1 1".
    posix_credentials noGroups{1, 1, 0, nullptr};
    EXPECT_EQ(runHelperOutput({"ids"}, &status, runAs(&noGroups)), "1 1\n");
}

TEST(ProcessStartTest, FailedCredentialChangeNeverRunsTheProgram) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    // Linux accepts at most 65536 supplementary groups, so setting 70000 fails.
    std::vector<gid_t> tooMany(70000, 65534);
    // Each case spoils one of the three identity changes and leaves the other two valid. An id of
    // -1 is never accepted as a real user or group.
    struct {
        const char* what;
        posix_credentials creds;
    } cases[] = {
        {"groups", {65534, 65534, static_cast<int>(tooMany.size()), tooMany.data()}},
        {"gid", {65534, static_cast<gid_t>(-1), 0, nullptr}},
        {"uid", {static_cast<uid_t>(-1), 65534, 0, nullptr}},
    };
    for (const auto& c : cases) {
        int status = -1;
        // Empty output proves that the helper never ran with the wrong identity. The start still
        // returns 0, and the failure shows as status 127.
        EXPECT_EQ(runHelperOutput({"ids"}, &status, runAs(&c.creds)), "") << c.what;
        EXPECT_EQ(status, 127) << c.what;
    }
}

TEST(ProcessStartTest, ThreadEuidChangesOnlyTheCallingThread) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    // The two promises hold the worker at its changed identity while the main thread checks its
    // own.
    std::promise<uid_t> changed;
    std::promise<void> restore;
    std::thread worker([&] {
        EXPECT_EQ(setThreadEuid(65534), 0);
        changed.set_value(geteuid());
        restore.get_future().wait();
        // Only the effective id was changed. The real id is still 0, which lets the thread take 0
        // back.
        EXPECT_EQ(getuid(), 0u);
        EXPECT_EQ(setThreadEuid(0), 0);
    });
    EXPECT_EQ(changed.get_future().get(), 65534u);
    EXPECT_EQ(geteuid(), 0u);
    restore.set_value();
    worker.join();
    EXPECT_EQ(geteuid(), 0u);
}

TEST(ProcessStartTest, CountExecParams) {
    auto count = [](int dummy, ...) {
        va_list args;
        va_start(args, dummy);
        // Reading a va_list inside a called function can use up the caller's list as well, so the
        // count must work on a copy for the next read to give "a".
        int n = RSCountExecParams(args);
        // The list is still whole afterwards.
        const char* first = va_arg(args, const char*);
        va_end(args);
        return std::make_pair(n, std::string(first ? first : "(null)"));
    };
    EXPECT_EQ(count(0, static_cast<const char*>(nullptr)), std::make_pair(0, std::string("(null)")));
    EXPECT_EQ(count(0, "a", "b", "c", static_cast<const char*>(nullptr)),
              std::make_pair(3, std::string("a")));
}

TEST(ProcessStartTest, ChildInheritsOnlyTheDescriptorsNotClosedOnExec) {
    const int inherited = open("/dev/null", O_RDONLY);
    const int hidden = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(inherited, 0);
    ASSERT_GE(hidden, 0);
    // Taken after both files are open and before any pipe exists, so it holds what the child
    // should inherit from the test.
    std::set<int> expected = inheritableDescriptors();
    expected.insert({STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO});
    ASSERT_EQ(expected.count(inherited), 1u);
    ASSERT_EQ(expected.count(hidden), 0u);
    for (bool wait : {true, false}) {
        Start start;
        start.wait = wait;
        int status = -1;
        // The pipe adds no extra number: both its ends close on exec, and the child's copy of the
        // write end sits on descriptor 1.
        EXPECT_EQ(numbersIn(runHelperOutput({"fds"}, &status, start)), expected) << "wait " << wait;
        EXPECT_EQ(status, 0);
    }
    close(inherited);
    close(hidden);
}

TEST(ProcessStartTest, ExtrasChangeTheChildAloneAndTheDaemonKeepsItsOwn) {
    ASSERT_EQ(setenv("ZOVRA_TEST_KEPT", "kept", 1), 0);
    ASSERT_EQ(setenv("ZOVRA_TEST_REPLACED", "daemon's", 1), 0);
    unsetenv("ZOVRA_TEST_ADDED");
    // getpriority may rightly return -1 as a nice value, so only errno, cleared beforehand, tells
    // an error from a result.
    errno = 0;
    const int daemonNice = getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(errno, 0);
    // 19 is the highest nice value; a test already running there could not see the child's change.
    ASSERT_LT(daemonNice, 19) << "the test needs room to lower the child's priority";

    RSExecExtras extras;
    extras.env = {{"ZOVRA_TEST_REPLACED", "child's"}, {"ZOVRA_TEST_ADDED", "added"}};
    extras.nice = 19;
    const std::vector<const char*> names{"env", "ZOVRA_TEST_KEPT", "ZOVRA_TEST_REPLACED", "ZOVRA_TEST_ADDED"};
    // The last case passes no extras after two starts that did, so it would show any setting that
    // had leaked into the daemon.
    struct {
        const RSExecExtras* extras;
        bool wait;
        const char* env;
        int nice;
    } cases[] = {
        {&extras, true, "ZOVRA_TEST_KEPT=kept\nZOVRA_TEST_REPLACED=child's\nZOVRA_TEST_ADDED=added\n", 19},
        {&extras, false, "ZOVRA_TEST_KEPT=kept\nZOVRA_TEST_REPLACED=child's\nZOVRA_TEST_ADDED=added\n", 19},
        {nullptr, false, "ZOVRA_TEST_KEPT=kept\nZOVRA_TEST_REPLACED=daemon's\nZOVRA_TEST_ADDED unset\n",
         daemonNice},
    };
    for (const auto& c : cases) {
        Start start;
        start.wait = c.wait;
        start.extras = c.extras;
        int status = -1;
        EXPECT_EQ(runHelperOutput(names, &status, start), c.env) << "wait " << c.wait;
        EXPECT_EQ(runHelperOutput({"nice"}, &status, start), std::to_string(c.nice) + "\n") << "wait " << c.wait;
    }
    EXPECT_STREQ(getenv("ZOVRA_TEST_REPLACED"), "daemon's");
    EXPECT_EQ(getenv("ZOVRA_TEST_ADDED"), nullptr);
    errno = 0;
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), daemonNice);
    unsetenv("ZOVRA_TEST_KEPT");
    unsetenv("ZOVRA_TEST_REPLACED");
}

TEST(ProcessStartTest, ChildRunsInTheDaemonsWorkingFolder) {
    TempDir dir;
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    int status = -1;
    const std::string out = runHelperOutput({"cwd"}, &status);
    // The working folder belongs to the whole process, so it is put back before anything is
    // checked.
    std::filesystem::current_path(before);
    // The system reports the current folder with symbolic links resolved, so the expected path is
    // resolved too.
    EXPECT_EQ(out, std::filesystem::canonical(dir.path()).string() + "\n");
}

// Both kinds of start hand the caller's mask to the child, keep ignored
// signals ignored, and leave the caller's mask and handlers as they were.
TEST(ProcessStartTest, CallersSignalSetUpIsHandedOnAndKept) {
    struct sigaction ignore {}, caught {}, oldHup {}, oldUsr2 {};
    ignore.sa_handler = SIG_IGN;
    caught.sa_handler = [](int) {};
    ASSERT_EQ(sigaction(SIGHUP, &ignore, &oldHup), 0);
    ASSERT_EQ(sigaction(SIGUSR2, &caught, &oldUsr2), 0);
    sigset_t term, before;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &before), 0);
    const std::string hup = std::to_string(SIGHUP), usr2 = std::to_string(SIGUSR2);

    for (bool wait : {true, false}) {
        Start start;
        start.wait = wait;
        int status = -1;
        EXPECT_EQ(runHelperOutput({"setup"}, &status, start), "dfl dfl dfl blocked leader\n") << "wait " << wait;
        // An ignored signal stays ignored across exec, but a handler's code no longer exists in
        // the new program, so SIGHUP gives "ign" and the caught SIGUSR2 gives "dfl".
        EXPECT_EQ(runHelperOutput({"dispositions", hup.c_str(), usr2.c_str()}, &status, start), "ign dfl\n")
            << "wait " << wait;
        sigset_t now;
        // Without a new set the call only reads the mask.
        ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &now), 0);
        // Goes through the signals below the real-time range. Each must be blocked just as before
        // the test, apart from SIGTERM, which the test blocked itself.
        for (int sig = 1; sig < SIGRTMIN; ++sig)
            EXPECT_EQ(sigismember(&now, sig) == 1, sig == SIGTERM || sigismember(&before, sig) == 1) << "signal " << sig;
        struct sigaction usr2Now {};
        ASSERT_EQ(sigaction(SIGUSR2, nullptr, &usr2Now), 0);
        EXPECT_EQ(usr2Now.sa_handler, caught.sa_handler);
    }
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);
    ASSERT_EQ(sigaction(SIGUSR2, &oldUsr2, nullptr), 0);
    ASSERT_EQ(sigaction(SIGHUP, &oldHup, nullptr), 0);
}

// The child takes on the run-as user by itself: the daemon's threads keep
// their identity.
TEST(ProcessStartTest, RunAsUserLeavesEveryDaemonThreadsIdentity) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    std::promise<void> started, checked;
    std::promise<std::pair<uid_t, gid_t>> otherIds;
    std::thread other([&] {
        started.set_value();
        checked.get_future().wait();
        otherIds.set_value({geteuid(), getegid()});
    });
    // The thread must exist before the first start. One created later would simply copy its
    // creator's ids and prove nothing.
    started.get_future().wait();
    gid_t groups[] = {65534};
    posix_credentials creds{65534, 65534, 1, groups};
    for (bool wait : {true, false}) {
        Start start = runAs(&creds);
        start.wait = wait;
        int status = -1;
        EXPECT_EQ(runHelperOutput({"ids"}, &status, start), "65534 65534 65534\n") << "wait " << wait;
        EXPECT_EQ(geteuid(), 0u);
        EXPECT_EQ(getegid(), 0u);
    }
    // Released only after both starts, so the ids the other thread reads would show a change made
    // by either of them.
    checked.set_value();
    EXPECT_EQ(otherIds.get_future().get(), std::make_pair(uid_t{0}, gid_t{0}));
    other.join();
}
