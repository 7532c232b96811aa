// The file-manager protocol under a replay of 5,000 overlay questions: a
// client on the loopback port identifies itself and sends every
// "getFileIconId" at once, as a file manager does for a folder it opens;
// the tray asks the fake agent for each path and answers "setFileIcons".
// Printed: answers per second and the 99th percentile of the time from a
// question to its answer. Beside it, the status cache asked for the same
// paths directly, without the protocol: compare the two.
#include "UNIX_GUI/shellExt/IconOverlay.h"
#include "UNIX_GUI/shellExt/IconOverlaySettings.h"
#include "UNIX_GUI/shellExt/MessageManager.h"
#include "UNIX_GUI/shellExt/NativityController.h"
#include "UNIX_GUI/shellExt/data/FileStatusContainer.h"
#include "UNIX_GUI/tray/serviceControler.h"
#include "common/AAPITypes.h"
#include "common/Dlog.h"
#include "common/Paths.h"
#include "tests/support/FakeAgent.h"
#include "tests/support/TempDir.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace {

// Both benchmarks ask for the same number of paths, so their items per second can be compared
// directly.
const int kPaths = 5000;

// Turns this thread's event loop until done() holds, which is checked before the first pass.
// processEvents returns as soon as nothing is pending, so the loop polls without sleeping and adds
// little to the measured times. After 120 seconds it throws and names what was awaited.
void runUntil(const std::function<bool()>& done, const char* what) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > 120000) throw std::runtime_error(std::string("no ") + what + " in time");
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}

// Questions and answers are matched by this text, so an index must give the same path each time: 7
// gives "/bench/folder/file-7.txt".
QString pathAt(int i) { return "/bench/folder/file-" + QString::number(i) + ".txt"; }

class Setting {
public:
    // The order matters: the environment and the socket path are set before the objects that may
    // read them, the agent's answers before the model that asks for them, and each tray object
    // follows those whose pointers it takes.
    Setting() {
        gDLevel = DLOG_ERROR;
        qputenv("QT_QPA_PLATFORM", "offscreen");
        setenv("HOME", mTemp.path().c_str(), 1);
        // QApplication keeps using argc and argv after its constructor, so they must outlive this
        // one.
        static int argc = 1;
        static char name[] = "shellext_bench";
        static char* argv[] = {name, nullptr};
        mApp = std::make_unique<QApplication>(argc, argv);
        agent = std::make_unique<FakeAgent>(mTemp / "api", true);
        Paths::setOverride(PathId::ApiSocket, agent->socketPath());
        agent->script(AAPI_GET, "/config/agent/serverType", {{200, "<val>nas</val>"}});
        agent->setStatusReport("<obj class=\"UIStatusReport\"><att id=\"serverType\"><val>nas</val></att>"
                               "<att id=\"showIconOverlay\"><val>true</val></att><att id=\"httpSrvPort\"><val>" +
                               std::to_string(agent->webPort()) + "</val></att></obj>");
        agent->script(AAPI_POST, "/config/backup/local",
                      {{200, "<obj><att id=\"FileOverlayIcon\"><val>FileIconIncluded</val></att></obj>"}},
                      "getFileStatus");
        model = std::make_unique<serviceControler>(false, false);
        fileStatus = std::make_unique<FileStatusContainer>(model.get());
        nativity = std::make_unique<NativityController>();
        manager = std::make_unique<MessageManager>(nativity.get());
        settings = std::make_unique<IconOverlaySettings>(model.get());
        overlay = std::make_unique<IconOverlay>(manager.get(), fileStatus.get(), settings.get());
        // Holds the set-up until the cache is ready and the model has taken showIconOverlay from
        // the scripted report.
        runUntil([this] { return fileStatus->isReady() && model->getParam("showIconOverlay", false) == "true"; },
                 "session");
        settings->run();
        nativity->start();
        // The port and the identity line below come from the server itself, so start() has to run
        // first.
        client.connectToHost(QHostAddress::LocalHost, nativity->getServer()->serverPort());
        runUntil([this] { return client.state() == QAbstractSocket::ConnectedState; }, "connection");
        client.write(nativity->getServer()->getUuid().toUtf8() + "\n");
        // The filter paths and the five icons.
        runUntil([this] { return readAnswers() >= 6; }, "set-up");
    }

    // Reads what arrived; counts the lines and times the answers.
    int readAnswers() {
        // A line that has arrived only in part stays in the socket's buffer until a later call
        // finds the rest.
        while (client.canReadLine()) {
            ++lines;
            const QJsonObject message = QJsonDocument::fromJson(client.readLine()).object();
            if (message.value("command").toString() != "setFileIcons") continue;
            const QString path = message.value("value").toObject().keys().value(0);
            auto sent = sentAt.find(path);
            // Both stamps are microseconds of the same clock. During set-up the clock has not been
            // started, but sentAt is empty then, so nothing is timed.
            if (sent != sentAt.end()) latenciesUs.push_back(clock.nsecsElapsed() / 1000 - sent->second);
        }
        return lines;
    }

    std::unique_ptr<FakeAgent> agent;
    std::unique_ptr<serviceControler> model;
    std::unique_ptr<FileStatusContainer> fileStatus;
    std::unique_ptr<NativityController> nativity;
    std::unique_ptr<MessageManager> manager;
    std::unique_ptr<IconOverlaySettings> settings;
    std::unique_ptr<IconOverlay> overlay;
    QTcpSocket client;
    // Counts from the connection on and is never reset, so callers wait for a rise over an earlier
    // total.
    int lines = 0;
    QElapsedTimer clock;
    std::unordered_map<QString, qint64> sentAt;
    std::vector<qint64> latenciesUs;

private:
    TempDir mTemp;
    std::unique_ptr<QApplication> mApp;
};

// Built at the first call and shared by both benchmarks, before their timed loops; whatever one
// changes in it, the next one finds.
Setting& setting() {
    static Setting instance;
    return instance;
}

// Sorts its own copy and picks by index: 5,000 latencies give index 4950, and the microseconds
// there are divided by 1000. The index stays below the size for any list that is not empty.
double p99Ms(std::vector<qint64> latencies) {
    if (latencies.empty()) return 0;
    std::sort(latencies.begin(), latencies.end());
    return latencies[latencies.size() * 99 / 100] / 1000.0;
}

void BM_ReplayThroughTheProtocol(benchmark::State& state) {
    Setting& s = setting();
    s.clock.start();
    std::vector<qint64> all;
    for (auto _ : state) {
        // Statuses kept from the iteration before must not answer this one's questions.
        s.fileStatus->clearAll(false);
        s.sentAt.clear();
        s.latenciesUs.clear();
        // Takes in lines that have already arrived, so they don't count as answers: with 6 lines
        // so far, the wait below ends at 5,006.
        const int before = s.readAnswers();
        QByteArray batch;
        for (int i = 0; i < kPaths; ++i) {
            // Stamped while the batch is still being built, so a latency includes the wait behind
            // the other questions, as well as the tray's work.
            s.sentAt[pathAt(i)] = s.clock.nsecsElapsed() / 1000;
            batch += R"({"command":"getFileIconId","value":")" + pathAt(i).toUtf8() + "\"}\n";
        }
        // The write only fills the socket's buffer; the bytes go out while runUntil turns the
        // event loop.
        s.client.write(batch);
        runUntil([&] { return s.readAnswers() >= before + kPaths; }, "answers");
        // The list is cleared in each iteration, so it is gathered here for a percentile over the
        // whole run.
        all.insert(all.end(), s.latenciesUs.begin(), s.latenciesUs.end());
    }
    state.SetItemsProcessed(state.iterations() * kPaths);
    state.counters["p99_ms"] = p99Ms(all);
}
BENCHMARK(BM_ReplayThroughTheProtocol)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CacheAskedDirectly(benchmark::State& state) {
    Setting& s = setting();
    int answers = 0;
    // Without the overlay handler, nothing goes out on the connection.
    QObject::disconnect(s.fileStatus.get(), &FileStatusContainer::getResponseSignal, s.overlay.get(), nullptr);
    QObject counter;
    // The counter object is the connection's context: the connection ends with it, before the
    // captured answers goes out of scope.
    QObject::connect(s.fileStatus.get(), &FileStatusContainer::getResponseSignal, &counter, [&] { ++answers; });
    for (auto _ : state) {
        s.fileStatus->clearAll(false);
        answers = 0;
        for (int i = 0; i < kPaths; ++i) s.fileStatus->getRequest(pathAt(i));
        runUntil([&] { return answers >= kPaths; }, "answers");
    }
    state.SetItemsProcessed(state.iterations() * kPaths);
    // The setting is shared, so the overlay handler is put back; a replay run after this would
    // otherwise wait for answers that no one sends.
    QObject::connect(s.fileStatus.get(), &FileStatusContainer::getResponseSignal, s.overlay.get(),
                     &IconOverlay::setFileIcon);
}
BENCHMARK(BM_CacheAskedDirectly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
