// 100,000 new small files (100 directories of 1,000 files of 100-1,000
// bytes) in a synced folder, through the built zovra-agent to the test
// portal over loopback TLS: the wall time from the folder's start of sync
// to the last file committed (by the sync cache's rows), and the agent's
// peak resident memory over its whole run so far (start, first scan and
// upload). Beside it, for scale in the same run, `cp -r` of the same tree
// into a fresh folder and find's walk of it: x_copy is the agent's time as
// a multiple of the copy's.
// ZOVRA_BENCH_SCALE=n divides the tree by n for a quick look.
#include "bench/BenchSourceDir.h"
#include "bench/ProcessCpu.h"
#include "bench/ProcessPeakMemory.h"
#include "bench/RandomTree.h"
#include "tests/support/AgentPortal.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/DataSetText.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPortal.h"

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using bench_tree::scale;
using bench_tree::Tree;
using datasettest::text;

constexpr long long kFolder = 5402;
constexpr int kOneHourSeconds = 3600;

std::string val(const std::string& text) { return "<val>" + text + "</val>"; }

std::string att(const char* name, const std::string& body) {
    return std::string("<att id=\"") + name + "\">" + body + "</att>";
}

double secondsOf(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs a shell command; throws when it fails.
void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// The agent signed in to its own test portal, about to sync a new tree.
class FirstUpload {
public:
    FirstUpload() {
        setenv("ZOVRA_SOURCE_DIR", benchSourceDir().c_str(), 0);
        TestPortal::Account account;
        account.user = "bench";
        account.password = "bench password";
        account.device = "bench-upload";
        account.secret = "bench-secret";
        account.login = {{"services", JsonValue::Array{JsonValue::Object{{"_class", "SubscribedService"},
                                                                         {"serviceName", "Cloud folders"},
                                                                         {"serviceState", "OK"}}}},
                         {"portalVersion", "10.2.0"}};
        mPortal.account(account);
        mPortal.command({{"cmd", "sync_folders"},
                         {"device", account.device},
                         {"folders", JsonValue::Array{JsonValue::Object{{"folderID", std::to_string(kFolder)}}}}});
        mkdir(mRoot.c_str(), 0755);
        tree = std::make_unique<Tree>(mRoot + "/Docs", 100000 / scale(), 100, 1000);
        mLink = std::make_unique<AgentPortal>(mPortal);
        mAgent = std::make_unique<agenttest::AgentProcess>(mTemp);
        mAgent->usePortal(*mLink);
        mAgent->start({}, {{"ZOVRA_SYNC_CACHE_ROOT", mTemp / "cache"}});
        if (!mAgent->connect(mClient)) fail("no socket");
        if (agenttest::signIn(mClient, account.user, account.password) != 200) fail("sign-in refused");
        waitUntil("connected", [&] {
            return text(agenttest::apiGet(mClient, "/status/services/ZovraPortal"), "connectionState") ==
                   "Connected";
        });
        mDevice = account.device;
    }

    // From the folder's configuration to its last file synced.
    double upload() {
        const std::string entry = "<obj>" + att("id", val(std::to_string(kFolder))) + att("name", val("Docs")) +
                                  att("isEnabled", val("true")) + att("localFolder", val(tree->root)) + "</obj>";
        return secondsOf([&] {
            if (agenttest::apiPut(mClient, "/config/cloudsync/path", val(mRoot)) != 200 ||
                agenttest::apiPut(mClient, "/config/cloudsync/mode", val("enabled")) != 200 ||
                agenttest::apiPut(mClient, "/config/cloudsync/multiFoldersListTopic",
                                  "<obj class=\"MultiFoldersListTopic\">" +
                                      att("foldersList", "<list>" + entry + "</list>") + "</obj>") != 200)
                fail("sync settings refused");
            mPortal.waitFor({{"kind", "session"}, {"link", "sync"}, {"accepted", true}}, 1, kOneHourSeconds);
            mPortal.command(
                {{"cmd", "sync_upload"}, {"device", mDevice}, {"folders", JsonValue::Array{std::to_string(kFolder)}}});
            const std::string files = std::to_string(tree->files.size());
            waitUntil("uploaded", [&] {
                return cacheQuery("select count(*) from files where name like 'f%' and synced=1;") == files;
            });
        });
    }

    double peakMiB() const { return peakMemoryMiB(mAgent->pid()); }
    double cpu() const { return cpuSeconds(mAgent->pid()); }
    const std::string& workFolder() const { return mTemp.path(); }

    std::unique_ptr<Tree> tree;

private:
    std::string cacheQuery(const std::string& sql) const {
        std::string out = agenttest::shell("sqlite3 -readonly '" + (mTemp / "cache") + "/CloudSync.db' \"" + sql +
                                           "\" 2>/dev/null");
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
    [[noreturn]] void fail(const std::string& what) const {
        const std::string trace = mAgent ? mAgent->output() : std::string();
        throw std::runtime_error(what + "\n" + trace.substr(trace.size() - std::min<size_t>(trace.size(), 4000)));
    }
    // Polled every 200 ms: the cache query is not free, and the agent is busy.
    void waitUntil(const std::string& what, const std::function<bool()>& done) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kOneHourSeconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) fail("not " + what + " within an hour");
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }

    TempDir mTemp;
    std::string mRoot = mTemp / "Sync";
    TestPortal mPortal;
    std::unique_ptr<AgentPortal> mLink;
    std::unique_ptr<agenttest::AgentProcess> mAgent;
    AAPITestClient mClient;
    std::string mDevice;
};

void BM_NewTreeReachesThePortal(benchmark::State& state) {
    try {
        FirstUpload first;
        const std::string copy = first.workFolder() + "/Copy";
        double agent = 0, copied = 0, walked = 0;
        for (auto _ : state) {
            agent = first.upload();
            state.SetIterationTime(agent);
            copied = secondsOf([&] { run("cp -r '" + first.tree->root + "' '" + copy + "'"); });
            walked = secondsOf([&] { run("find '" + first.tree->root + "' -printf '%s\\n' > /dev/null"); });
        }
        state.counters["files"] = static_cast<double>(first.tree->files.size());
        state.counters["files_per_s"] = static_cast<double>(first.tree->files.size()) / agent;
        state.counters["peakMiB"] = first.peakMiB();
        state.counters["agentCPUs"] = first.cpu();
        state.counters["copy_s"] = copied;
        state.counters["find_s"] = walked;
        if (copied > 0) state.counters["x_copy"] = agent / copied;
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}
BENCHMARK(BM_NewTreeReachesThePortal)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
