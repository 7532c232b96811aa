// The post-login script with real scripts run by sh.
#include "UNIX_GUI/mainthreadtasks/DoAfterLogin.h"
#include "UNIX_GUI/tray/SettingsCache.h"
#include "tests/UNIX_GUI/TrayModelFixture.h"

#include <QFile>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace {

class DoAfterLoginTest : public TrayModelFixture {
protected:
    // The working folder is only stored here. It reaches the task with the next status poll, as
    // the CommonWorkingDirectory value that pass adds.
    void SetUp() override {
        TrayModelFixture::SetUp();
        workDir = QString::fromStdString(folders.dir().path());
    }
    // The script runs in the tray's working folder: it moves to its own.
    void script(const std::string& body) {
        folders.dir().writeFile("post-login.sh", "cd \"$(dirname \"$0\")\"\n" + body);
    }
    // A file that does not exist yet reads as an empty string, so a test can poll for contents
    // before the script has created the file.
    std::string read(const std::string& name) const {
        std::ifstream in(folders.dir() / name);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // One round of the tray: the poll puts the report, the working folder and the time limit into
    // the model, and then the task acts on them. The order matters, because run called first would
    // still see the previous state.
    void pass(const ReportValues& report, const QString& timeout = "300") {
        poll(withValues(report, {{"CommonWorkingDirectory", workDir}, {"postLoginScriptTimeout", timeout}}));
        task.run();
    }
    bool due() { return cache.value("doAfterLogin", false).toBool(); }
    // Waits for the pending flag in the settings cache to go. The tests read the script's output
    // straight after this, so the flag has to outlast the script.
    bool waitDone() {
        return waitUntil([this] { return !due(); }, 120000);
    }

    QString workDir;
    SettingsCache cache;
    // Declared after cache, whose address it is given, so it is constructed later and destroyed
    // earlier. model.get() is evaluated when the fixture is constructed, before SetUp.
    DoAfterLogin task{model.get(), &cache, nullptr};
};

TEST_F(DoAfterLoginTest, SignInRunsTheScriptOnceAndAppendsItsLog) {
    script("echo run >> marker\necho out\necho err >&2\n");
    pass(kNotAttachedReport);
    ASSERT_EQ(model->currentState, serviceControler::wyxStatNotAttached);
    EXPECT_TRUE(due());
    EXPECT_FALSE(QFile::exists(workDir + "/marker"));
    pass(kConnectedPortalReport);
    ASSERT_TRUE(waitDone());
    // Staying connected must not run the script again. Only another not-attached pass makes it
    // due, as the second half shows with a second line in marker and a log that grows instead of
    // being replaced.
    for (int i = 0; i < 3; ++i) pass(kConnectedPortalReport);
    EXPECT_EQ(read("marker"), "run\n");
    EXPECT_EQ(read("post-login.log"), "out\nerr\n");

    pass(kNotAttachedReport);
    pass(kConnectedPortalReport);
    ASSERT_TRUE(waitDone());
    EXPECT_EQ(read("marker"), "run\nrun\n");
    EXPECT_EQ(read("post-login.log"), "out\nerr\nout\nerr\n");
}

TEST_F(DoAfterLoginTest, DisconnectedWaitsForAConnectedState) {
    script("echo run >> marker\n");
    pass(kNotAttachedReport);
    // Disconnected neither runs the script nor clears the flag, so the run is still owed when the
    // connected state comes.
    pass(kDisconnectedReport);
    ASSERT_EQ(model->currentState, serviceControler::wyxStatDisconnected);
    EXPECT_TRUE(due());
    EXPECT_FALSE(QFile::exists(workDir + "/marker"));
    pass(kConnectedPortalReport);
    ASSERT_TRUE(waitDone());
    EXPECT_EQ(read("marker"), "run\n");
}

TEST_F(DoAfterLoginTest, AlreadySignedInWaitsForAMount) {
    script("echo run >> marker\n");
    pass(kConnectedPortalReport);
    pass(kConnectedPortalReport);
    EXPECT_FALSE(due());
    // Without an earlier not-attached pass nothing is due, and mounted is the other way to ask for
    // a run. The script itself starts in the next pass.
    task.mounted();
    pass(kConnectedPortalReport);
    ASSERT_TRUE(waitDone());
    EXPECT_EQ(read("marker"), "run\n");
}

TEST_F(DoAfterLoginTest, AMissingScriptCountsAsARun) {
    // No script is written here. The flag must still clear, or the task would stay due for good.
    pass(kNotAttachedReport);
    pass(kConnectedPortalReport);
    ASSERT_TRUE(waitDone());
    EXPECT_FALSE(QFile::exists(workDir + "/post-login.log"));
}

// Whether a process runs with exactly these arguments (NUL-separated, as /proc shows them).
bool processRuns(const std::string& cmdline) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        // Entries that are no process, or a process that has ended meanwhile, fail to open and
        // read as empty, which matches no arguments.
        std::ifstream in(entry.path() / "cmdline");
        const std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (args == cmdline) return true;
    }
    return false;
}

// The limit may strike before a loaded machine has run a line of the script, so the script is found by its
// arguments rather than by a pid it writes.
TEST_F(DoAfterLoginTest, TheTimeLimitKillsTheScript) {
    // The pid makes the argument differ between test runs on one machine: pid 4321 gives 600321
    // seconds, almost a week.
    const std::string seconds = std::to_string(600000 + getpid() % 1000);
    // With exec the shell turns into sleep instead of starting it as a child, so one process
    // carries both the script and the arguments looked for.
    script("exec sleep " + seconds + "\n");
    pass(kNotAttachedReport);
    pass(kConnectedPortalReport, "1");
    ASSERT_TRUE(waitDone()) << "killed after one second, long before the sleep ends";
    EXPECT_FALSE(processRuns(std::string("sleep") + '\0' + seconds + '\0'));
}

TEST_F(DoAfterLoginTest, AnUnusableTimeoutDoesNotStopTheScriptAtOnce) {
    for (const QString& timeout : {QString(""), QString("abc"), QString("0")}) {
        // The gate of the previous round would let the new script run straight through, and the
        // old marker could satisfy the check before the script has started.
        QFile::remove(workDir + "/gate");
        QFile::remove(workDir + "/marker");
        script("echo begin > marker\nwhile [ ! -e gate ]; do sleep 0.05; done\necho end >> marker\n");
        pass(kNotAttachedReport);
        pass(kConnectedPortalReport, timeout);
        // Seeing begin alone proves that the script is alive and waiting at the gate. Only then is
        // the gate opened, and the end line shows that it was not killed in between.
        ASSERT_TRUE(waitUntil([&] { return read("marker") == "begin\n"; })) << timeout.toStdString();
        folders.dir().writeFile("gate", "");
        ASSERT_TRUE(waitDone());
        EXPECT_EQ(read("marker"), "begin\nend\n") << timeout.toStdString();
    }
}

}  // namespace
