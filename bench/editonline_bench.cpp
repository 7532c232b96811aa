// Edit-online transfers against the test portal's web application: our
// Downloader and Uploader beside the curl program moving the same file over
// the same kind of link, so the ratio shows what the transfer code costs
// (the portal itself, in Python, bounds both).
#include "BenchSourceDir.h"

#include "agent/reports/Downloader.h"
#include "agent/reports/Uploader.h"
#include "common/Password.h"
#include "common/Paths.h"
#include "db/DB.h"
#include "db/DBTransaction.h"
#include "db/DefaultCfgStoreHelper.h"
#include "common/AgentVersion.h"
#include "tests/support/PortalWebApp.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPortal.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

// 8 << 20 is 8,388,608 bytes. The portal's file and upload.bin are both made this long, so each
// benchmark can count its iterations times this figure as the bytes moved.
constexpr size_t kFileSize = 8 << 20;
// Serves as the download's source and the upload's target. BM_CurlDownload spells the same path
// out in its URL, so a change here has to be made there too.
constexpr const char* kHref = "/Cloud/bench.bin";

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The agent's database in a scratch folder with the portal's settings, the
// portal with one file, and a session already made.
class Setup {
public:
    // The folders, the schema and the path overrides come before initPersistent, so that the
    // database opens with its paths already pointing into the scratch folder. The settings are
    // stored last, as they need both the open database and the portal's server name.
    Setup() : web(portal) {
        curl_global_init(CURL_GLOBAL_ALL);
        mkdir((dir / "etc").c_str(), 0755);
        mkdir((dir / "db").c_str(), 0755);
        dir.writeFile("etc/schema.xml", readAll(benchSourceDir() + "/res/schema.xml"));
        Paths::setOverride(PathId::EtcDir, dir / "etc");
        Paths::setOverride(PathId::DbDir, dir / "db/");
        helper = std::make_unique<DefaultCfgStoreHelper>(dir / "db/db.xml");
        DB::instance()->initPersistent(getVersion(), helper.get());
        web.device("bench", "secret");
        web.putFile(kHref, TestPortal::pattern(kFileSize));
        setenv("SSL_CERT_FILE", portal.caFile().c_str(), 1);
        DataSet services(DataSet::OBJ);
        services.setAttribute("serverName", DataSet(web.serverName().c_str()));
        services.setAttribute("deviceUID", DataSet("bench"));
        // The portal was given the plain secret in web.device(), while the settings hold its
        // obscured form. Both have to come from the same text, just as deviceUID has to match the
        // device name registered there.
        services.setAttribute("sharedSecret", DataSet(Password("secret").getObscured().c_str()));
        std::unique_ptr<DBTransaction> tx = DB::instance()->startTransaction("bench");
        DB::instance()->set("/config/services", services, tx.get(), true, false);
        if (!DB::instance()->commit(tx.get())) throw std::runtime_error("cannot store the portal settings");
        dir.writeFile("upload.bin", TestPortal::pattern(kFileSize));
    }
    // The body runs before the members are destroyed, so the database goes while the helper it
    // holds by raw pointer and the scratch folder still exist.
    ~Setup() {
        delete DB::instance();
        Paths::clearOverrides();
    }

    // -f turns an HTTP error into a non-zero exit status, which the callers test. The cookie is
    // copied into the text at this moment, so a transfer has to come first, and a command built
    // once sends the same cookie in each iteration.
    std::string curl(const std::string& arguments) {
        return "curl -sf --cacert '" + portal.caFile() + "' -b '" + FileTransfer::getCookie() + "' " + arguments;
    }

    TempDir dir;
    // Has to stay above web, which is constructed from it; members are built in the order of
    // declaration and destroyed in reverse.
    TestPortal portal;
    PortalWebApp web;
    std::unique_ptr<DefaultCfgStoreHelper> helper;
};

Setup& setup() {
    static Setup instance;
    return instance;
}

// Runs a transfer to its report.
template <class Make>
FileTransferStatus runTransfer(Make make) {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    FileTransferStatus result = FT_FAILED;
    FileTransfer* task = make([&](const std::string&, FileTransferStatus status) {
        std::lock_guard<std::mutex> guard(lock);
        result = status;
        finished = true;
        // Notifies with the lock still held: the waiter cannot return and destroy the condition
        // variable, which lives on its stack, until this guard is released.
        done.notify_all();
    });
    task->startTask();
    // Taken only after startTask, so a callback that comes early can get the lock. The wait then
    // finds finished already set and returns at once, so no wake-up is lost.
    std::unique_lock<std::mutex> guard(lock);
    done.wait(guard, [&] { return finished; });
    return result;
}

void BM_Download(benchmark::State& state) {
    Setup& s = setup();
    for (auto _ : state) {
        FileTransferStatus status = runTransfer([&](Downloader::CompleteCallback cb) {
            return new Downloader(kHref, s.dir / "download.bin", cb);
        });
        if (status != FT_SUCCESS) state.SkipWithError("download failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileSize));
}
BENCHMARK(BM_Download)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlDownload(benchmark::State& state) {
    Setup& s = setup();
    // An untimed transfer, so that getCookie has a session to hand to curl even when a filter runs
    // this benchmark alone. It has to precede s.curl, which reads the cookie.
    runTransfer([&](Downloader::CompleteCallback cb) { return new Downloader(kHref, s.dir / "d.bin", cb); });
    std::string command =
        s.curl("-o '" + (s.dir / "curl.bin") + "' https://" + s.web.serverName() + "/Cloud/bench.bin");
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileSize));
}
// Wall time is what compares here: curl runs as a child process, whose CPU time is not counted as
// this thread's.
BENCHMARK(BM_CurlDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Upload(benchmark::State& state) {
    Setup& s = setup();
    for (auto _ : state) {
        FileTransferStatus status = runTransfer([&](Uploader::CompleteCallback cb) {
            return new Uploader(s.dir / "upload.bin", kHref, "u", cb);
        });
        if (status != FT_SUCCESS) state.SkipWithError("upload failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileSize));
}
BENCHMARK(BM_Upload)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlUpload(benchmark::State& state) {
    Setup& s = setup();
    runTransfer([&](Downloader::CompleteCallback cb) { return new Downloader(kHref, s.dir / "d.bin", cb); });
    std::string url = "https://" + s.web.serverName();
    // Each -F adds a part to a multipart form, and the chunked header sends the body without a
    // length given up front. The URL and the file part are in single quotes because the shell
    // would otherwise end the command at their semicolons.
    std::string command = s.curl("-o /dev/null -H 'Transfer-Encoding: chunked' -F name=upload.bin -F 'fullpath=" +
                                 url + kHref + "' -F portalName=bench -F Filename=upload.bin -F 'Filename=@" +
                                 (s.dir / "upload.bin") + ";type=application/octet-stream' '" + url +
                                 "/Portalia/upload/folders/u;'");
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileSize));
}
BENCHMARK(BM_CurlUpload)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
