// A child commits in a loop and is killed with SIGKILL at random moments;
// every restart must load the last committed counter or the one being
// committed when the kill came, never a damaged or reset file.
#include "tests/support/DBTestSupport.h"
#include "tests/support/SourceTree.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

using dbtest::DBFixture;

class DBCrash : public DBFixture {
protected:
    // Runs the child until its first commit and about `ms` milliseconds
    // more, kills it, and answers the
    // last counter it reported as committed (-1: none).
    int runAndKill(int ms) {
        int out[2];
        if (pipe(out) != 0) return -2;
        const std::string child = builtPath(DB_CRASH_CHILD);
        pid_t pid = fork();
        if (pid == 0) {
            dup2(out[1], STDOUT_FILENO);
            int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, STDERR_FILENO);
            close(out[0]);
            setenv("ZOVRA_ETCDIR", etcDir().c_str(), 1);
            setenv("ZOVRA_DBDIR", dbDir().c_str(), 1);
            execl(child.c_str(), child.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        // The kill must land while commits run, not while a slow machine is
        // still starting the child: wait for its first report first.
        std::string text;
        char buffer[4096];
        pollfd ready{out[0], POLLIN, 0};
        if (poll(&ready, 1, 60000) == 1) {
            ssize_t n = read(out[0], buffer, sizeof buffer);
            if (n > 0) text.append(buffer, n);
        }
        usleep(static_cast<useconds_t>(ms) * 1000);
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
        close(out[0]);
        EXPECT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;
        size_t end = text.rfind('\n');
        if (end == std::string::npos) return -1;
        size_t start = text.rfind('\n', end - 1);
        return std::atoi(text.substr(start == std::string::npos ? 0 : start + 1).c_str());
    }
};

TEST_F(DBCrash, KilledCommitsLeaveTheLastOrThePendingState) {
    delete DB::instance();  // the child owns the files while it runs
    db = nullptr;
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> delay(2, 40);
    int stored = 0;  // what the file held before the child ran
    int progressed = 0;
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int reported = runAndKill(delay(random));
        const bool hadFile = dbtest::exists(dbFile());
        db = DB::instance();
        db->setGenericLogger(&logger);
        logger.entries.clear();
        start();
        const int loaded = db->get("/config/counter", nullptr, false, false).intValue(0);
        if (hadFile) {
            EXPECT_EQ(logger.count(40002), 0) << "the file was damaged";
        }
        if (reported >= 0) {
            EXPECT_TRUE(loaded == reported || loaded == reported + 1)
                << "reported " << reported << ", loaded " << loaded;
            ++progressed;
        } else {
            EXPECT_TRUE(loaded == stored || loaded == stored + 1)
                << "stored " << stored << ", loaded " << loaded;
        }
        stored = loaded;
        delete DB::instance();
        db = nullptr;
    }
    EXPECT_GT(progressed, 0) << "no round committed anything";
    db = DB::instance();
}
