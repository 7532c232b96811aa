// A 200 MiB attachment from a loopback web server written to a file: the web
// views' download (the reply read on the GUI thread, written under the
// in-progress name on the task's thread, then renamed) beside "curl -o"
// from the same server in the same run. Compare the two bytes-per-second
// figures.
#include "UNIX_GUI/windows/FileDownloader.h"
#include "tests/UNIX_GUI/RecordingProgress.h"
#include "tests/support/TempDir.h"
#include "tests/support/WebTestServer.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace {

// Bytes served per iteration; the end test and both throughput figures are computed from it, so
// they move together when it changes.
const size_t kSize = 200u * 1024 * 1024;

// Built on the first call and kept for the process. QApplication holds references to argc and
// argv, so both are static and outlive it. The platform variable is set before construction
// because Qt picks its platform plugin there; offscreen lets the benchmark run without a display.
QApplication& app() {
    static int argc = 1;
    static char name[] = "web_download_bench";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication application(argc, argv);
    return application;
}

WebTestServer& server() {
    static WebTestServer instance;
    static bool ready = false;
    if (!ready) {
        std::string body(kSize, '\0');
        // The multiplication binds before the shift, and the cast keeps the low byte: i = 1 gives
        // 158, i = 2 gives 316, stored as 60.
        for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 2654435761u >> 24);
        instance.answer("/big", {200, {"Content-Disposition: attachment;filename=\"big.bin\""}, std::move(body)});
        ready = true;
    }
    return instance;
}

// Runs this thread's event loop until done() holds, since the network reply makes progress only
// through its events. The condition is tested before the clock; after ten minutes the wait gives
// up with false.
bool runUntil(const std::function<bool()>& done) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > 600000) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}

void BM_WebViewDownload(benchmark::State& state) {
    // The application object has to exist before the network manager and the downloader are used.
    app();
    TempDir dir;
    const QString target = QString::fromStdString(dir / "big.bin");
    QNetworkAccessManager manager;
    FileDownloader downloader;
    for (auto _ : state) {
        RecordingProgress listener;
        QNetworkReply* reply = manager.get(QNetworkRequest(QUrl(QString::fromStdString(server().url("/big")))));
        downloader.downloadFile(target, reply, &listener);
        // The listener's end alone is not enough: the file under its final name must also have the
        // full size.
        if (!runUntil([&] { return listener.ended() && QFile(target).size() == qint64(kSize); })) {
            state.SkipWithError("the download did not end");
            return;
        }
        // Each iteration starts without the target file.
        QFile::remove(target);
    }
    // Three iterations give 3 * 209715200 = 629145600 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_WebViewDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_CurlOutput(benchmark::State& state) {
    TempDir dir;
    const std::string target = dir / "big.bin";
    // Calling server() here builds the reply body before the timed loop starts.
    const std::string command = "curl -s -o '" + target + "' '" + server().url("/big") + "'";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("curl failed");
            return;
        }
        std::remove(target.c_str());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
// Wall time is what counts, because the transfer runs in a child process whose CPU time is not
// this thread's.
BENCHMARK(BM_CurlOutput)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
