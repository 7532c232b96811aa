// One file changed among 100,000 synced files of one folder (100
// directories of 1,000 files of 100-1,000 bytes), through the built
// zovra-agent to the test portal over loopback TLS: the seconds from the
// write to the portal's commit of the new version (by the portal's clock)
// and the agent's CPU milliseconds meanwhile. The change
// must travel through the change listener alone: an iteration in which the
// agent started a full scan (its "Full scan #" trace line) fails. Beside it
// inotifywait on the same tree, from the same kind of write to its event:
// what seeing a change costs at the least, with the agent's time as a
// multiple of it (x_agent).
// Most of the agent's figure is the settle delay: a queued change is written
// to the sync cache once it is more than three whole seconds old, by the
// listener's one-second tick, so 3-5 s (about 4 s on average) pass before
// the upload starts; the upload's own round trips take tens of milliseconds.
// The tree is uploaded once, untimed, before the first case.
// ZOVRA_BENCH_SCALE=n divides the tree by n for a quick look.
#include "bench/BenchSourceDir.h"
#include "bench/ProcessCpu.h"
#include "bench/RandomTree.h"
#include "tests/support/AgentPortal.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DataSetText.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPortal.h"

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using agenttest::eventually;
using bench_tree::scale;
using bench_tree::Tree;
using datasettest::text;

constexpr long long kFolder = 5401;
constexpr int kOneHourMs = 3600000;

std::string val(const std::string& text) { return "<val>" + text + "</val>"; }

std::string att(const char* name, const std::string& body) {
    return std::string("<att id=\"") + name + "\">" + body + "</att>";
}

double wallClockSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Occurrences of text in a file.
int countIn(const std::string& file, const std::string& text) {
    const std::string content = agenttest::slurp(file);
    int n = 0;
    for (size_t at = content.find(text); at != std::string::npos; at = content.find(text, at + text.size())) ++n;
    return n;
}

// The agent signed in to its own test portal, syncing the tree's folder,
// with every file of the tree committed at the portal.
class SyncedTree {
public:
    SyncedTree() {
        setenv("ZOVRA_SOURCE_DIR", benchSourceDir().c_str(), 0);
        TestPortal::Account account;
        account.user = "bench";
        account.password = "bench password";
        account.device = "bench-sync";
        account.secret = "bench-secret";
        account.login = {{"services", JsonValue::Array{JsonValue::Object{{"_class", "SubscribedService"},
                                                                         {"serviceName", "Cloud folders"},
                                                                         {"serviceState", "OK"}}}},
                         // A portal the agent sends file identities to.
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
        // Info traces, so that a full scan shows.
        if (agenttest::apiPut(mClient, "/config/logging/general/logLevel", val("3")) != 200) fail("log level");
        if (agenttest::signIn(mClient, account.user, account.password) != 200) fail("sign-in refused");
        waitUntil("connected", [&] {
            return text(agenttest::apiGet(mClient, "/status/services/ZovraPortal"), "connectionState") ==
                   "Connected";
        });
        const std::string entry = "<obj>" + att("id", val(std::to_string(kFolder))) + att("name", val("Docs")) +
                                  att("isEnabled", val("true")) + att("localFolder", val(tree->root)) + "</obj>";
        if (agenttest::apiPut(mClient, "/config/cloudsync/path", val(mRoot)) != 200 ||
            agenttest::apiPut(mClient, "/config/cloudsync/mode", val("enabled")) != 200 ||
            agenttest::apiPut(mClient, "/config/cloudsync/multiFoldersListTopic",
                              "<obj class=\"MultiFoldersListTopic\">" +
                                  att("foldersList", "<list>" + entry + "</list>") + "</obj>") != 200)
            fail("sync settings refused");
        mPortal.waitFor({{"kind", "session"}, {"link", "sync"}, {"accepted", true}}, 1, kOneHourMs / 1000);
        mPortal.command({{"cmd", "sync_upload"},
                         {"device", account.device},
                         {"folders", JsonValue::Array{std::to_string(kFolder)}}});
        const std::string files = std::to_string(tree->files.size());
        waitUntil("uploaded", [&] {
            return cacheQuery("select count(*) from files where name like 'f%' and synced=1;") == files;
        });
        if (fullScans() == 0) fail("no full scan in the trace: the check would see none");
    }

    // One query on the sync cache, read-only beside the running agent.
    std::string cacheQuery(const std::string& sql) const {
        std::string out = agenttest::shell("sqlite3 -readonly '" + (mTemp / "cache") + "/CloudSync.db' \"" + sql +
                                           "\" 2>/dev/null");
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    // The portal's log index after its newest entry (a negative index
    // counts from the end), without reading the whole log.
    int portalLogEnd() {
        const std::vector<JsonValue> newest = mPortal.log({}, -1);
        return newest.empty() ? 0 : newest[0]["index"].asInt() + 1;
    }
    // The portal's clock at its commit of the file's new version: the first
    // commit (70, or 250 of a multi-part file) it logged at or after since,
    // once the upload was answered 0; throws when that does not come within
    // timeoutSeconds.
    double commitTime(const std::string& name, int since, double timeoutSeconds) {
        mPortal.waitFor({{"kind", "sync_upload"}, {"name", name}, {"code", 0}}, 1, timeoutSeconds, since);
        for (const JsonValue& request : mPortal.log({{"kind", "cloudfs_request"}}, since)) {
            const int type = request["msg_type"].asInt();
            if (type == 70 || type == 250) return request["time"].asNumber();
        }
        fail("no commit logged for " + name);
    }

    // Full scans the agent started so far, by its trace.
    int fullScans() const { return countIn(mAgent->path("out.txt"), "Full scan #"); }
    double agentCpu() const { return cpuSeconds(mAgent->pid()); }

    std::unique_ptr<Tree> tree;

private:
    // Throws with the end of the agent's trace.
    [[noreturn]] void fail(const std::string& what) const {
        const std::string trace = mAgent ? mAgent->output() : std::string();
        throw std::runtime_error(what + "\n" + trace.substr(trace.size() - std::min<size_t>(trace.size(), 4000)));
    }
    // Polled once a second: the cache query of the first upload is not
    // free, and the agent is busy.
    void waitUntil(const std::string& what, const std::function<bool()>& done) const {
        for (int waited = 0; !done(); ++waited) {
            if (waited == kOneHourMs / 1000) fail("not " + what + " within an hour");
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }

    TempDir mTemp;
    std::string mRoot = mTemp / "Sync";
    TestPortal mPortal;
    std::unique_ptr<AgentPortal> mLink;
    std::unique_ptr<agenttest::AgentProcess> mAgent;
    AAPITestClient mClient;
};

// Made on first use, destroyed at exit (which stops the agent and portal).
SyncedTree& syncedTree() {
    static SyncedTree made;
    return made;
}

// Rewrites the next file of a walk through the tree that visits far-apart
// directories, with other bytes of the same size; the file's path.
std::string changeOneFile(Tree& tree) {
    static size_t step = 0;
    const std::string& file = tree.files[(++step * 7919) % tree.files.size()];
    struct stat st {};
    stat(file.c_str(), &st);
    std::mt19937_64 random(step);
    std::string buffer;
    Tree::write(file, static_cast<int>(st.st_size), random, buffer);
    return file;
}

std::string nameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The agent's mean seconds from the write to the portal's commit, for the
// ratio the watcher's case prints beside its own.
double gAgentSeconds = 0;

void BM_ChangeReachesThePortal(benchmark::State& state) {
    double cpu = 0;
    double seconds = 0;
    try {
        SyncedTree& synced = syncedTree();
        for (auto _ : state) {
            const int since = synced.portalLogEnd();
            const int scans = synced.fullScans();
            const double cpuBefore = synced.agentCpu();
            const double written = wallClockSeconds();
            const std::string name = nameOf(changeOneFile(*synced.tree));
            const double took = synced.commitTime(name, since, 600) - written;
            seconds += took;
            state.SetIterationTime(took);
            cpu += synced.agentCpu() - cpuBefore;
            if (synced.fullScans() != scans) {
                state.SkipWithError("the agent ran a full scan");
                return;
            }
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    state.counters["files"] = static_cast<double>(syncedTree().tree->files.size());
    state.counters["agentCPUms"] = cpu * 1000 / static_cast<double>(state.iterations());
    gAgentSeconds = seconds / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ChangeReachesThePortal)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// inotifywait watching the whole tree (a watch per directory, as the agent
// has), printing each closed file.
void BM_InotifywaitSeesTheChange(benchmark::State& state) {
    double cpu = 0;
    double seconds = 0;
    try {
        Tree& tree = *syncedTree().tree;
        TempDir temp;
        ChildProcess::Launch launch;
        launch.argv = {"inotifywait", "-m", "-r", "-e", "close_write", "--format", "%w%f", tree.root};
        launch.errorFile = temp / "inotifywait.err";
        ChildProcess watcher(launch);
        if (!eventually([&] { return countIn(launch.errorFile, "Watches established.") > 0; }, kOneHourMs))
            throw std::runtime_error("inotifywait: " + agenttest::slurp(launch.errorFile));
        for (auto _ : state) {
            const double cpuBefore = cpuSeconds(watcher.pid());
            const auto written = std::chrono::steady_clock::now();
            const std::string path = changeOneFile(tree);
            while (watcher.readLine(60) != path) {
            }
            const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - written).count();
            seconds += took;
            state.SetIterationTime(took);
            cpu += cpuSeconds(watcher.pid()) - cpuBefore;
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    state.counters["files"] = static_cast<double>(syncedTree().tree->files.size());
    state.counters["watcherCPUms"] = cpu * 1000 / static_cast<double>(state.iterations());
    // How many times the watcher's own latency the agent's change takes.
    if (gAgentSeconds > 0 && seconds > 0)
        state.counters["x_agent"] = gAgentSeconds / (seconds / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_InotifywaitSeesTheChange)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
