// The tray's daemon connection against the fake agent (its loop on a thread
// of its own): status polls per second and the time of a new GUI session
// with its token, beside `zovractl status` run in a loop on the same fake
// (a process, one exchange and its output each). Compare the figures with
// each other, not the absolute numbers.
#include "UNIX_GUI/tray/DataConnection.h"
#include "common/Dlog.h"
#include "tests/support/FakeAgent.h"
#include "tests/support/SourceTree.h"
#include "tests/support/TempDir.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace {

class Setting {
public:
    Setting() : mAgent(mTemp / "api", true) {
        // The server's debug trace would dominate what is measured.
        gDLevel = DLOG_ERROR;
        setenv("ZOVRA_API_SOCKET", mAgent.socketPath().c_str(), 1);
        mAgent.script(0, "/config/agent/serverType", {{200, "<val>portal</val>"}});
        static int argc = 1;
        static char name[] = "tray_connection_bench";
        static char* argv[] = {name, nullptr};
        mApp = std::make_unique<QCoreApplication>(argc, argv);
    }

private:
    TempDir mTemp;
    FakeAgent mAgent;
    std::unique_ptr<QCoreApplication> mApp;
};

void setting() { static Setting instance; }

bool openSession(DataConnection& connection, bool& done) {
    done = false;
    connection.updateWyxInfoRequest();
    QElapsedTimer waited;
    waited.start();
    while (!done && waited.elapsed() < 20000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done;
}

void BM_TrayStatusPoll(benchmark::State& state) {
    setting();
    DataConnection connection(false);
    bool sessionDone = false;
    bool polled = false;
    QObject::connect(&connection, &DataConnection::genSessionResponseSignal,
                     [&](bool ok, QString) { sessionDone = ok; });
    QObject::connect(&connection, &DataConnection::updateWyxInfoResponseSignal,
                     [&](bool ok, int, QString) { polled = ok; });
    if (!openSession(connection, sessionDone)) {
        state.SkipWithError("no session");
        return;
    }
    for (auto _ : state) {
        connection.updateWyxInfoRequest();
        if (!polled) {
            state.SkipWithError("poll failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TrayStatusPoll)->UseRealTime();

// A poll that finds no session: the session request, then the token GET
// over the web server, until the session is announced.
void BM_TraySessionAndToken(benchmark::State& state) {
    setting();
    DataConnection connection(false);
    bool sessionDone = false;
    QObject::connect(&connection, &DataConnection::genSessionResponseSignal,
                     [&](bool ok, QString) { sessionDone = ok; });
    for (auto _ : state) {
        DataConnection::DataConnection_callback_closeSessioncallback();
        if (!openSession(connection, sessionDone)) {
            state.SkipWithError("no session");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TraySessionAndToken)->UseRealTime();

void BM_ZovractlStatus(benchmark::State& state) {
    setting();
    const std::string zovractl = builtPath(ZOVRA_ZOVRACTL_BIN);
    for (auto _ : state) {
        pid_t child = fork();
        if (child == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            execl(zovractl.c_str(), "zovractl", "status", static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) == 127) {
            state.SkipWithError("zovractl did not run");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ZovractlStatus)->UseRealTime();

}  // namespace
