// Cloud backups through zovra-agent to the test portal over loopback TLS,
// beside plain `rsync -a` into an rsync daemon on loopback with the same
// trees: 512 MiB of incompressible files, and 100,000 files of 1-8 KiB; a
// full run, a run without changes and a run after 1 % of the files changed.
// Prints MB/s and files/s of the tree, and for the agent rows the CPU
// seconds the agent and the portal spent per run. Compare each agent row
// with the rsync row of the same tree and run (direction: the unchanged and
// the 1 % runs within 2x of rsync's). The full agent run is the first run of
// a fresh agent and portal, so it runs once.
// Restores of the same trees from the portal through the agent, into an
// empty folder and onto an identical one, sit beside `rsync -a` from the
// daemon into a local folder in the same two states.
// ZOVRA_BENCH_SCALE=n divides both trees by n for a quick look.
#include "bench/BenchSourceDir.h"
#include "bench/ProcessCpu.h"
#include "bench/RandomTree.h"
#include "common/AAPITypes.h"
#include "db/DataSet.h"
#include "tests/support/AgentPortal.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/RsyncDaemon.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPortal.h"

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using bench_tree::scale;
using bench_tree::Tree;

// The newest test portal's process: a child of this program running the
// portal that no earlier call answered.
pid_t portalPid() {
    static std::set<pid_t> taken;
    DIR* proc = opendir("/proc");
    if (!proc) return -1;
    pid_t found = -1;
    while (dirent* entry = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const size_t close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(text.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        fields >> state >> parent;
        if (parent != getpid()) continue;
        std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
        std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
        if (args.find("testportal") != std::string::npos && !taken.count(pid)) found = pid;
    }
    closedir(proc);
    taken.insert(found);
    return found;
}

std::string att(const std::string& name, const std::string& value) {
    return "<att id=\"" + name + "\"><val>" + value + "</val></att>";
}

std::string dirEntry(const std::string& name, bool included, const std::string& children) {
    return "<obj class=\"DirEntry\">" + att("name", name) + att("isIncluded", included ? "true" : "false") +
           "<att id=\"children\"><list>" + children + "</list></att></obj>";
}

void waitFor(const std::function<bool()>& done) {
    for (int waited = 0; waited < 3600000; waited += 20) {
        if (done()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("timed out");
}

std::string textAt(const DataSet& data, const char* path) {
    const DataSet value = data.getPathNoThrow(path);
    return value == DataSet::NullDataSet ? std::string() : std::string(value.value(""));
}

// One agent signed in to its own test portal, backing up one folder of its
// storage root to a gzip folder.
class CloudBackup {
public:
    explicit CloudBackup(const std::string& device) : mDevice(device) {
        setenv("ZOVRA_SOURCE_DIR", benchSourceDir().c_str(), 0);
        mPortalPid = portalPid();
        TestPortal::Account account;
        account.user = "bench";
        account.password = "bench password";
        account.device = device;
        account.secret = "bench-secret";
        account.login = {{"services", JsonValue::Array{JsonValue::Object{{"_class", "SubscribedService"},
                                                                          {"serviceName", "Cloud Backup"},
                                                                          {"serviceState", "OK"}}}}};
        mPortal.account(account);
        mPortal.command({{"cmd", "folder"}, {"device", device}, {"folder", JsonValue::Object{{"folderID", 77}}}});
        mLink = std::make_unique<AgentPortal>(mPortal);
        mAgent = std::make_unique<agenttest::AgentProcess>(mTemp);
        mAgent->usePortal(*mLink);
        mAgent->start({}, {});
        if (!mAgent->connect(mClient)) throw std::runtime_error("agent: " + mAgent->output());
        mkdir(mAgent->path("storage").c_str(), 0755);
    }

    std::string folder(const std::string& name) const { return mAgent->path("storage") + "/" + name; }

    // Backs up that folder of the storage root, signed in and attached.
    void select(const std::string& name) {
        putSettings(name);
        if (agenttest::signIn(mClient, "bench", "bench password") != 200) throw std::runtime_error("sign-in");
        waitFor([&] {
            return textAt(agenttest::apiGet(mClient, "/status/services/ZovraPortal"), "connectionState") ==
                   "Connected";
        });
        putSettings(name);
        if (agenttest::apiPut(mClient, "/config/agent/setupWizardStatus", "<val>finished</val>") != 200)
            throw std::runtime_error("wizard");
        waitFor([&] { return textAt(agenttest::apiGet(mClient, "/proc/backup/status"), "id") == "OK"; });
        waitFor([&] { return agenttest::apiGet(mClient, "/status/sync/backupTaskId") != DataSet::NullDataSet; });
    }

    // One manual run: the seconds from the start to the portal's end of its
    // snapshot; then waits, untimed, until the task is free again. Throws
    // when the run did not complete.
    double run() {
        const std::string before = lastEnd();
        const int since = mPortal.mark();
        const auto start = std::chrono::steady_clock::now();
        AAPITestResponse answer;
        if (!mClient.request(AAPI_POST, "/status/sync",
                             "<obj>" + att("type", "user-defined") + att("name", "start") +
                                 "<att id=\"param\"><obj/></att></obj>",
                             answer) ||
            answer.status != 200)
            throw std::runtime_error("start refused: " + answer.body);
        waitFor([&] { return !mPortal.log({{"kind", "cloudfs_request"}, {"msg_type", 100}}, since).empty(); });
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        waitFor([&] { return lastEnd() != before; });
        const std::string result =
            textAt(agenttest::apiGet(mClient, "/proc/backup/history"), "syncLastStatus/lastSyncResult");
        if (result != "Completed successfully") throw std::runtime_error("run: " + result);
        // The history keeps whole seconds: the next run's end must differ.
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        return seconds;
    }

    // One restore of the whole backup below the storage folder's "restored":
    // the seconds from the request to its end in the restore history. Throws
    // when it did not complete.
    double restore() {
        const std::string before = restoreEnd();
        const std::string param = "<obj>" + att("restoreRootFolder", "/root/restored") + att("overwrite", "always") +
                                  "<att id=\"files\"><list>" + dirEntry("root", true, "") + "</list></att></obj>";
        const auto start = std::chrono::steady_clock::now();
        AAPITestResponse answer;
        if (!mClient.request(AAPI_POST, "/status/sync",
                             "<obj>" + att("type", "user-defined") + att("name", "restorestart") +
                                 "<att id=\"param\">" + param + "</att></obj>",
                             answer) ||
            answer.status != 200)
            throw std::runtime_error("restore refused: " + answer.body);
        waitFor([&] { return restoreEnd() != before && !restoreEnd().empty(); });
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const std::string result = textAt(agenttest::apiGet(mClient, "/proc/backup/backupStatus"),
                                          "restoreHistory/syncLastStatus/lastSyncResult");
        if (result != "Completed successfully") throw std::runtime_error("restore: " + result);
        waitFor([&] { return agenttest::apiGet(mClient, "/status/sync/restoreTaskId") == DataSet::NullDataSet; });
        // The history keeps whole seconds: the next end must differ.
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        return seconds;
    }
    std::string restored() const { return mAgent->path("storage") + "/restored"; }

    double agentCpu() const { return cpuSeconds(mAgent->pid()); }
    double portalCpu() const { return mPortalPid > 0 ? cpuSeconds(mPortalPid) : 0; }

private:
    void putSettings(const std::string& name) {
        const std::string tree = dirEntry("root", false, dirEntry("root", false, dirEntry(name, true, "")));
        const std::string body =
            "<obj class=\"CloudBackupSettings\">" + att("encryptionMode", "NoEncryption") +
            "<att id=\"applicationsTopic\"><obj class=\"BackupApplicationsTopic\"/></att>"
            "<att id=\"backupPolicy\"><obj class=\"BackupPolicy\"><att id=\"includeSets\"><list>"
            "<obj class=\"BackupSet\">" +
            att("name", "Bench") + att("isEnabled", "true") + att("booleanFunction", "OR") +
            "<att id=\"directoryTree\">" + tree + "</att><att id=\"filterRules\"><list/></att></obj>"
            "</list></att></obj></att></obj>";
        if (agenttest::apiPut(mClient, "/config/cloudbackup", body) != 200) throw std::runtime_error("settings");
    }
    std::string lastEnd() {
        return textAt(agenttest::apiGet(mClient, "/proc/backup/history"), "syncLastStatus/lastEndedSync");
    }
    std::string restoreEnd() {
        return textAt(agenttest::apiGet(mClient, "/proc/backup/backupStatus"),
                      "restoreHistory/syncLastStatus/lastEndedSync");
    }

    std::string mDevice;
    TempDir mTemp;
    TestPortal mPortal;
    pid_t mPortalPid = -1;
    std::unique_ptr<AgentPortal> mLink;
    std::unique_ptr<agenttest::AgentProcess> mAgent;
    AAPITestClient mClient;
};

// Per tree: its agent and portal, the tree in the agent's storage root, and
// whether it was backed up once.
struct Setup {
    std::unique_ptr<CloudBackup> backup;
    std::unique_ptr<Tree> tree;
    bool backedUp = false;
};

// Destroyed at exit, which stops their agents and portals.
Setup& setup(int which) {
    static std::unique_ptr<Setup> setups[2];
    if (!setups[which]) {
        auto s = std::make_unique<Setup>();
        s->backup = std::make_unique<CloudBackup>(which == 0 ? "bench-large" : "bench-small");
        const std::string name = which == 0 ? "large" : "small";
        s->tree = which == 0 ? std::make_unique<Tree>(s->backup->folder(name), 64 / std::min(scale(), 64), 8 << 20,
                                                      8 << 20)
                             : std::make_unique<Tree>(s->backup->folder(name), 100000 / scale(), 1024, 8192);
        s->backup->select(name);
        setups[which] = std::move(s);
    }
    return *setups[which];
}

void report(benchmark::State& state, const Tree& t, int run) {
    const double files = run == 2 ? static_cast<double>(std::max<size_t>(1, t.files.size() / 100))
                                  : static_cast<double>(t.files.size());
    state.counters["MB/s"] =
        benchmark::Counter(static_cast<double>(t.totalBytes()) * static_cast<double>(state.iterations()) / 1e6,
                           benchmark::Counter::kIsRate);
    state.counters["files/s"] =
        benchmark::Counter(files * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Args: tree (0 large files, 1 small files), run (0 full, 1 unchanged, 2 after 1 % changed).
void BM_CloudBackupThroughTheAgent(benchmark::State& state) {
    const int run = static_cast<int>(state.range(1));
    Setup& s = setup(static_cast<int>(state.range(0)));
    try {
        if (run == 0 && s.backedUp) {
            state.SkipWithError("the full run is the first run of the tree");
            return;
        }
        if (run != 0 && !s.backedUp) {
            s.backup->run();
            s.backedUp = true;
        }
        const double agentBefore = s.backup->agentCpu();
        const double portalBefore = s.backup->portalCpu();
        for (auto _ : state) {
            if (run == 2) s.tree->changeOnePercent();
            state.SetIterationTime(s.backup->run());
            s.backedUp = true;
        }
        const double runs = static_cast<double>(state.iterations());
        state.counters["agentCPUs"] = (s.backup->agentCpu() - agentBefore) / runs;
        state.counters["portalCPUs"] = (s.backup->portalCpu() - portalBefore) / runs;
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    report(state, *s.tree, run);
}
BENCHMARK(BM_CloudBackupThroughTheAgent)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_CloudBackupThroughTheAgent)
    ->ArgsProduct({{0, 1}, {1, 2}})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

RsyncDaemon& rsyncDaemon() {
    static TempDir folder;
    static RsyncDaemon daemon(folder.path());
    return daemon;
}

// The same trees with rsync -a into a daemon on loopback.
void BM_PlainRsyncToTheDaemon(benchmark::State& state) {
    RsyncDaemon& daemon = rsyncDaemon();
    Tree& t = *setup(static_cast<int>(state.range(0))).tree;
    const int run = static_cast<int>(state.range(1));
    const std::string target = daemon.modulePath() + "/plain" + t.root;
    const std::string command =
        "RSYNC_PASSWORD=secret rsync -a '" + t.root + "/' '" + daemon.url("backup", "/plain" + t.root) + "/' 2>&1";
    agenttest::shell("mkdir -p '" + target + "'");
    if (run != 0) agenttest::shell(command);
    for (auto _ : state) {
        state.PauseTiming();
        if (run == 0) {
            agenttest::shell("rm -rf '" + daemon.modulePath() + "/plain'");
            agenttest::shell("mkdir -p '" + target + "'");
        } else if (run == 2) {
            t.changeOnePercent();
        }
        state.ResumeTiming();
        const std::string out = agenttest::shell(command);
        if (!out.empty()) {
            state.SkipWithError(out.c_str());
            break;
        }
    }
    report(state, t, run);
}
BENCHMARK(BM_PlainRsyncToTheDaemon)
    ->ArgsProduct({{0, 1}, {0, 1, 2}})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// Args: tree (0 large files, 1 small files), target (0 an empty folder, 1 an
// identical tree).
void BM_CloudRestoreThroughTheAgent(benchmark::State& state) {
    Setup& s = setup(static_cast<int>(state.range(0)));
    const bool identical = state.range(1) == 1;
    try {
        if (!s.backedUp) {
            s.backup->run();
            s.backedUp = true;
        }
        if (identical) s.backup->restore();
        const double agentBefore = s.backup->agentCpu();
        for (auto _ : state) {
            if (!identical) agenttest::shell("rm -rf '" + s.backup->restored() + "'");
            state.SetIterationTime(s.backup->restore());
        }
        state.counters["agentCPUs"] = (s.backup->agentCpu() - agentBefore) / static_cast<double>(state.iterations());
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    report(state, *s.tree, 0);
}
BENCHMARK(BM_CloudRestoreThroughTheAgent)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// The same trees with rsync -a from the daemon into a local folder.
void BM_PlainRsyncFromTheDaemon(benchmark::State& state) {
    RsyncDaemon& daemon = rsyncDaemon();
    static TempDir restores;
    Tree& t = *setup(static_cast<int>(state.range(0))).tree;
    const bool identical = state.range(1) == 1;
    const std::string source = daemon.url("backup", "/plain" + t.root);
    const std::string target = restores.path() + t.root;
    agenttest::shell("mkdir -p '" + daemon.modulePath() + "/plain" + t.root + "'");
    agenttest::shell("RSYNC_PASSWORD=secret rsync -a '" + t.root + "/' '" + source + "/' 2>&1");
    const std::string command = "RSYNC_PASSWORD=secret rsync -a '" + source + "/' '" + target + "/' 2>&1";
    agenttest::shell("mkdir -p '" + target + "'");
    if (identical) agenttest::shell(command);
    for (auto _ : state) {
        state.PauseTiming();
        if (!identical) agenttest::shell("rm -rf '" + target + "' && mkdir -p '" + target + "'");
        state.ResumeTiming();
        const std::string out = agenttest::shell(command);
        if (!out.empty()) {
            state.SkipWithError(out.c_str());
            break;
        }
    }
    report(state, t, 0);
}
BENCHMARK(BM_PlainRsyncFromTheDaemon)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
