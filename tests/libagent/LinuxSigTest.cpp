/*
 * Checks the process's signal handling: a dump on request, a clean end on SIGTERM, a report before
 * dying of a fault, and the repair of damaged signal settings. Handlers, umask and dispatcher
 * state belong to the whole process, so each scenario runs in a forked child. The child does the
 * set-up, raises or receives the signal and reports through its exit code or fatal signal. The
 * parent then reads that status and, where reports matter, the files left in the temporary folder.
 */
#include "libagent/LinuxSig.h"

#include "common/AgentVersion.h"
#include "common/Paths.h"
#include "libagent/EventHandler.h"
#include "libagent/IdleServiceHandler.h"
#include "libagent/ServiceDispatcher.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace {

const char* dbWhere() { return "DB is not calling any transaction listener...\n"; }
const char* schedulerWhere() { return "TaskScheduler: no current task\nTaskScheduler: Last task was NA\n"; }

// Runs body in a forked child (the set-up is process-wide) and returns the
// raw wait status. The child never returns into the test framework.
int inChild(const std::function<int()>& body) {
    // The body's result becomes the exit code, so distinct numbers tell which check failed in the
    // child. _exit skips the exit handlers and stream flushes inherited from the parent.
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

void setUp(const TempDir& dir) {
    // The folder and the dump sources are set before the handlers are installed, so a signal
    // arriving right afterwards finds them in place.
    Paths::setOverride(PathId::ReportTmpDir, dir / "logs/tmp");
    LinuxSigDumpSources sources;
    sources.taskSchedulerWhere = schedulerWhere;
    sources.dbWhere = dbWhere;
    LinuxSigSetDumpSources(sources);
    InitLinuxSigHandlers(0);
    // The dispatcher is the process's: a loop an earlier test ran ended stopped.
    ServiceDispatcher::instance()->mRun = true;
}

// A socket handler that asks for a dump while the main loop runs it.
class DumpingHandler : public EventHandler {
public:
    DumpingHandler() : EventHandler(EVENT_SEMANTICS_DEFAULT, nullptr) {
        if (pipe(mFds) != 0) return;
        setSocket(mFds[0]);
        setSelectType(1);
        // The waiting byte makes the pipe readable at once, so the main loop calls the handler
        // without outside help.
        if (write(mFds[1], "x", 1) != 1) return;
    }
    void handleEvents() override {
        char byte;
        if (read(mFds[0], &byte, 1) != 1) return;
        // The process signals itself, and the signal is delivered before kill returns. The dump is
        // thus taken while this handler is the one being run; only then is the loop told to stop.
        kill(getpid(), SIGUSR1);
        ServiceDispatcher::instance()->mRun = false;
    }
    int mFds[2] = {-1, -1};
};

std::string endMarker() { return "\n\n---END OF FILE---\n"; }

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

TEST(LinuxSigTest, Usr1WritesTheDumpAndGoesOn) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "logs").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "logs/tmp").c_str(), 0700), 0);
    // A longer stale report must not show through.
    dir.writeFile("logs/tmp/sigHndlrDump.txt", std::string(20000, 'z'));
    int status = inChild([&] {
        setUp(dir);
        // umask sets a value and returns the old one, so this checks that the set-up had already
        // chosen 022.
        if (umask(022) != 022) return 3;
        DumpingHandler handler;
        ServiceDispatcher::instance()->registerSocketHandler(&handler);
        ServiceDispatcher::instance()->Run();
        ServiceDispatcher::instance()->unregisterSocketHandler(&handler);
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    std::string dump = dir.readFile("logs/tmp/sigHndlrDump.txt");
    // rfind with position 0 can match only at the start, so this is a "starts with" test.
    EXPECT_EQ(dump.rfind(std::string("code version: ") + getVersionStr() + "\n", 0), 0u) << dump;
    std::string sections[] = {"Service dispatcher is ", "at socket Handler ", "DumpingHandler",
                              "TaskScheduler: no current task", "DB is not calling"};
    // Each search begins where the last section was found, so the sections must also come in this
    // order.
    size_t at = 0;
    for (const auto& section : sections) {
        size_t found = dump.find(section, at);
        EXPECT_NE(found, std::string::npos) << section << " in\n" << dump;
        if (found != std::string::npos) at = found;
    }
    EXPECT_TRUE(endsWith(dump, endMarker())) << dump.substr(0, 400);
    EXPECT_EQ(dump.find('z'), std::string::npos);

    std::string stack = dir.readFile("logs/tmp/stackTrace.txt");
    EXPECT_EQ(stack.rfind(std::string(getVersionStr()) + "\n", 0), 0u);
    // More than the version line has to be there, so some stack text was written.
    EXPECT_GT(stack.size(), std::string(getVersionStr()).size() + 1);

    struct stat st;
    ASSERT_EQ(stat((dir / "logs/tmp/stackTrace.txt").c_str(), &st), 0);
    // Umask 022 alone would leave 0644; the file has to be created private.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(LinuxSigTest, ReportFolderIsCreatedPrivate) {
    TempDir dir;
    // Neither logs nor logs/tmp exists here, so both levels have to be made on the way.
    int status = inChild([&] {
        setUp(dir);
        kill(getpid(), SIGUSR1);
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(status));
    struct stat st;
    ASSERT_EQ(stat((dir / "logs/tmp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((dir / "logs/tmp/sigHndlrDump.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(LinuxSigTest, TermEndsTheMainLoop) {
    TempDir dir;
    // The child reports through this pipe once its handlers are installed. A SIGTERM sent earlier
    // would meet the default action and kill it, and WIFEXITED would be false.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
        setUp(dir);
        if (write(ready[1], "r", 1) != 1) _exit(4);
        ServiceDispatcher::instance()->Run();
        _exit(0);
    }
    // With the parent's write end closed, a child that dies early makes the read return 0 instead
    // of blocking.
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(LinuxSigTest, FaultLeavesTheStackFileAndAborts) {
    TempDir dir;
    int status = inChild([&] {
        setUp(dir);
        raise(SIGSEGV);
        return 0;
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    // The report is written first, then the process ends by SIGABRT rather than by the original
    // SIGSEGV, which the dump names as signal 11.
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    std::string stack = dir.readFile("logs/tmp/stackTrace.txt");
    EXPECT_EQ(stack.rfind(std::string(getVersionStr()) + "\n", 0), 0u);
    std::string dump = dir.readFile("logs/tmp/sigHndlrDump.txt");
    EXPECT_EQ(dump.rfind("*** SIGNAL 11 ***\ncode version: ", 0), 0u) << dump;
    EXPECT_TRUE(endsWith(dump, endMarker()));
}

TEST(LinuxSigTest, WatchdogRepairsHandlersMaskAndUmask) {
    TempDir dir;
    int status = inChild([&] {
        setUp(dir);
        // Three kinds of damage after a good set-up: SIGTERM back to its default action, SIGCHLD
        // blocked, umask cleared. The loop below has to undo them all.
        signal(SIGTERM, SIG_DFL);
        sigset_t chld;
        sigemptyset(&chld);
        sigaddset(&chld, SIGCHLD);
        pthread_sigmask(SIG_BLOCK, &chld, nullptr);
        umask(0);
        // Ends the loop once the watchdog has had its third tick with errors.
        struct Stop : IdleServiceHandler {
            Stop() { setInterval(5); }
            void IdleHandler() override { ServiceDispatcher::instance()->mRun = false; }
        } stop;
        ServiceDispatcher::instance()->registerIdleHandler(&stop);
        ServiceDispatcher::instance()->Run();
        ServiceDispatcher::instance()->unregisterIdleHandler(&stop);
        if (umask(022) != 022) return 5;
        struct sigaction term;
        sigaction(SIGTERM, nullptr, &term);
        if (term.sa_handler == SIG_DFL) return 6;
        sigset_t mask;
        // With a null new set the call changes nothing and only reads the current mask.
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        if (sigismember(&mask, SIGCHLD)) return 7;
        // Repaired for real: SIGTERM now stops a loop again.
        ServiceDispatcher::instance()->mRun = true;
        // A restored handler clears mRun before kill returns. Were the default action still in
        // place, the child would die here and WIFEXITED would fail.
        kill(getpid(), SIGTERM);
        return ServiceDispatcher::instance()->mRun ? 8 : 0;
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
