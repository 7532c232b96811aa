// The version check, the file-manager start once connected, the worker
// runner and the quit signals.
#include "UNIX_GUI/mainthreadtasks/DoWhenConnected.h"
#include "UNIX_GUI/mainthreadtasks/ExitAppPoint.h"
#include "UNIX_GUI/shellExt/data/FileStatusContainer.h"
#include "UNIX_GUI/shellExt/NativityController.h"
#include "UNIX_GUI/tray/AgentVer.h"
#include "UNIX_GUI/tray/AsyncFunctionRunner.h"
#include "UNIX_GUI/tray/GuiLogger.h"
#include "UNIX_GUI/tray/OsSignalHandler.h"
#include "tests/UNIX_GUI/TrayModelFixture.h"

#include <QFile>
#include <QTimer>

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {

// The loop's status: 0 when the pass ended the program, 7 when it ran on
// to the next event.
int exitStatusAfter(const std::function<void()>& pass) {
    // Owned here, so a pass that ended the loop leaves no exit behind.
    QTimer after;
    after.setSingleShot(true);
    // 7 serves only as a status distinct from the 0 of a program that ends itself.
    QObject::connect(&after, &QTimer::timeout, [] { QCoreApplication::exit(7); });
    // The pass has to run inside the loop, since QCoreApplication::exit() has no effect before
    // exec() has started.
    QTimer::singleShot(0, [&] {
        pass();
        // Started only after the pass. If the pass asked for the exit, exec() returns 0 and the
        // timer dies with this function; otherwise its timeout ends the loop with 7.
        after.start(0);
    });
    return QCoreApplication::exec();
}

using ExitAppPointTest = TrayModelFixture;

// The tray's own version and an empty one let the program run on; a longer version such as the own
// one plus ".1", or a different one, ends it. The log is checked afterwards for the same cases.
TEST_F(ExitAppPointTest, OnlyAnotherAgentVersionEndsTheProgram) {
    GuiLogger::GetInstance().m_logLevel = GuiLogger::LogPriorityWarning;
    GuiLogger::GetInstance().setWriteToFile();
    ExitAppPoint point(model.get());
    const struct {
        QString agentVersion;
        int status;
    } cases[] = {{getShortAgentVer(), 7}, {"", 7}, {getShortAgentVer() + ".1", 0}, {"1.0.0", 0}};
    for (const auto& c : cases) {
        poll({{"serviceVersion", c.agentVersion}});
        // Shows that run() returns and the rest of the pass still executes even when the program
        // is about to end: the exit is a request to the loop, not an abrupt stop.
        bool restOfPass = false;
        EXPECT_EQ(exitStatusAfter([&] {
                      EXPECT_TRUE(point.run());
                      restOfPass = true;
                  }),
                  c.status)
            << c.agentVersion.toStdString();
        EXPECT_TRUE(restOfPass);
    }
    // The file is closed before it is read back, so that the messages are in it.
    GuiLogger::GetInstance().closeLogFile();
    QFile log(QString::fromStdString(folders.dataLocation() + "/trayicon.txt"));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(log.readAll());
    EXPECT_EQ(text.count("Versions mismatch (due to software upgrade?). Service vesrion:1.0.0; Tray icon version:" +
                         getShortAgentVer()),
              1);
    // Two of the four cases mismatch, the ".1" and the "1.0.0" one, and each may log only once.
    EXPECT_EQ(text.count("Versions mismatch"), 2);
}

// The test decides through the public flag whether an extension counts as attached.
class RecordingServer : public ShellExtServer {
public:
    bool isShellConnected() override { return connected; }
    bool connected = false;
};

// Counts start() calls and hands out its own server, so no real file-manager connection is opened.
class RecordingNativity : public NativityController {
public:
    void start() override { ++starts; }
    ShellExtServer* getServer() override { return &server; }
    RecordingServer server;
    int starts = 0;
};

using DoWhenConnectedTest = TrayModelFixture;

// Each connected pass calls start(), but the clear signal comes only on the first connected pass
// after a break, and only if an extension is attached then. In the reconnection row the passes
// count 1 start and 1 clear, nothing, 2 and 2, then 3 starts with still 2 clears. In "extension
// attaches later" the first connected pass has no extension and uses up the chance, so there are 3
// starts and no clear.
TEST_F(DoWhenConnectedTest, TheCacheIsClearedOnTheFirstConnectedPassWithAnExtension) {
    enum Pass { Connected, Disconnected, ServiceDown };
    const struct {
        const char* name;
        std::vector<std::pair<Pass, bool>> passes;  // and whether an extension is attached
        int starts;
        int clears;
    } cases[] = {
        {"connected with an extension", {{Connected, true}, {Connected, true}, {Connected, true}}, 3, 1},
        {"reconnection clears once more",
         {{Connected, true}, {Disconnected, true}, {Connected, true}, {Connected, true}},
         3,
         2},
        {"agent gone and back", {{Connected, true}, {ServiceDown, true}, {Connected, true}}, 2, 2},
        {"extension attaches later", {{Connected, false}, {Connected, true}, {Connected, true}}, 3, 0},
        {"never connected", {{Disconnected, true}, {ServiceDown, true}}, 0, 0},
    };
    for (const auto& c : cases) {
        // Built anew for each row, because the task remembers between passes whether it was
        // connected, and the counts must start at zero.
        RecordingNativity nativity;
        FileStatusContainer fileStatus(model.get());
        int clears = 0;
        QObject::connect(&fileStatus, &FileStatusContainer::fileStatusClearSignal, [&] { ++clears; });
        DoWhenConnected task(model.get(), &nativity, &fileStatus);
        for (const auto& pass : c.passes) {
            if (pass.first == Connected) poll(kConnectedPortalReport);
            if (pass.first == Disconnected) poll(kDisconnectedReport);
            if (pass.first == ServiceDown) pollFails();
            // Set after the poll and before run(), so the task sees state and extension of the
            // same pass.
            nativity.server.connected = pass.second;
            EXPECT_TRUE(task.run());
        }
        EXPECT_EQ(nativity.starts, c.starts) << c.name;
        EXPECT_EQ(clears, c.clears) << c.name;
    }
}

// A task that holds its worker until the test lets it go.
class GatedTask : public WYXTask {
public:
    void executeFunction() override {
        std::unique_lock<std::mutex> lock(mutex);
        ++runs;
        entered.notify_all();
        // Waiting gives the mutex up, so waitEntered() and release() can take it while the worker
        // is held.
        released.wait(lock, [this] { return open; });
    }
    // The count is tested under the lock, so a run that entered before this call is not missed.
    // After 20 s without it the result is false and the test fails instead of hanging.
    bool waitEntered(int n) {
        std::unique_lock<std::mutex> lock(mutex);
        return entered.wait_for(lock, std::chrono::seconds(20), [&] { return runs >= n; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        // The gate stays open from here on, so later runs go straight through.
        open = true;
        released.notify_all();
    }
    std::mutex mutex;
    std::condition_variable entered, released;
    int runs = 0;
    bool open = false;
};

TEST(AsyncFunctionRunner, StartDuringARunIsIgnoredAndARunAfterwardsWorks) {
    TrayTestFolders folders;
    GatedTask task;
    AsyncFunctionRunner runner(&task);
    int finished = 0;
    // With the application object as context the handler runs in its thread and not on the worker,
    // so the plain counter needs no lock.
    QObject::connect(&runner, &AsyncFunctionRunner::finished, QCoreApplication::instance(), [&] { ++finished; });
    runner.start();
    // The second start() must fall within the first run, so the test waits until the worker is
    // inside the task; without this it could come too early to prove anything.
    ASSERT_TRUE(task.waitEntered(1));
    runner.start();
    task.release();
    ASSERT_TRUE(waitUntil([&] { return finished == 1; }));
    {
        // runs is written by the worker under this mutex, so it is read under it too. The block
        // gives the lock back before the next run needs it.
        std::lock_guard<std::mutex> lock(task.mutex);
        EXPECT_EQ(task.runs, 1);
    }
    runner.start();
    ASSERT_TRUE(waitUntil([&] { return finished == 2; }));
    std::lock_guard<std::mutex> lock(task.mutex);
    EXPECT_EQ(task.runs, 2);
}

TEST(OsSignalHandler, QuitSignalsEndTheLoopWithStatusZero) {
    TrayTestFolders folders;
    // Must be in place before a signal is raised, since the default action of SIGTERM and SIGQUIT
    // would end the test process. One handler serves both rounds.
    OsSignalHandler handler({SIGTERM, SIGQUIT});
    for (int number : {SIGTERM, SIGQUIT}) {
        // Raised from within the running loop, so the handler has a loop to end; the loop is
        // entered afresh for the second signal.
        QTimer::singleShot(0, [number] { raise(number); });
        // Ends the loop otherwise, so a lost signal fails instead of hanging.
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(7); });
        guard.start(60000);
        EXPECT_EQ(QCoreApplication::exec(), 0) << number;
    }
}

}  // namespace
