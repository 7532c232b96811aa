// Local backups through zovra-agent, attached to the test portal's NAS
// role, into an rsync daemon on loopback, beside plain `rsync -a` into the
// same daemon: two trees (512 MiB of incompressible files; 100,000 files of
// 1-8 KiB), a full run into an empty share folder and a run after 1 % of
// the files changed. Prints MB/s and files/s; compare each agent row with
// the rsync row of the same tree and run (direction: within 1.2x).
// ZOVRA_BENCH_SCALE=n divides both trees by n for a quick look.
#include "bench/BenchSourceDir.h"
#include "bench/RandomTree.h"
#include "common/AAPITypes.h"
#include "db/NASSession.h"
#include "tests/support/AgentPortal.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/RsyncDaemon.h"
#include "tests/support/SourceTree.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPortal.h"

#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using bench_tree::scale;
using bench_tree::Tree;

// One agent attached to a NAS whose rsync port is the daemon's.
class NasBackup {
public:
    NasBackup() {
        setenv("ZOVRA_SOURCE_DIR", benchSourceDir().c_str(), 0);
        TestCertificates& certs = mPortal.certificates();
        certs.makeAuthority("nasca", "/C=DE/O=Zovra Tests/CN=Zovra NAS CA");
        TestCertificates::Server nas;
        nas.name = "nas";
        nas.subject = "/CN=nas.test";
        nas.altNames = "DNS:nas.test";
        nas.issuer = "nasca";
        const int nasPort = mPortal.listen("nas", certs.makeServer(nas));
        const std::string authority = mPortal.folder() + "/nas-ca.der";
        std::ofstream(authority, std::ios::binary) << certs.der("nasca");
        mLink = std::make_unique<AgentPortal>(mPortal);
        mLink->serveNas("nas.test", nasPort);
        for (const char* dir : {"bin", "run", "daemon"}) mkdir((mTemp / dir).c_str(), 0755);
        if (symlink(builtPath(ZOVRA_RSYNC_SHIM).c_str(), (mTemp / "bin/rsync.zovra").c_str()) != 0) throw std::runtime_error("shim");
        mDaemon = std::make_unique<RsyncDaemon>(mTemp / "daemon");
        mAgent = std::make_unique<agenttest::AgentProcess>(mTemp);
        mAgent->usePortal(*mLink);
        mAgent->start({}, {{"ZOVRA_NAS_AUTHORITY_CERT", authority},
                           {"ZOVRA_RSYNC_DIR", mTemp / "bin"},
                           {"ZOVRA_RUNDIR", mTemp / "run"},
                           {"ZOVRA_EXCLUDE_RULE_FILE", mTemp / "run/ExcludeRule.txt"},
                           {"ZOVRA_RSYNC_LOG_FILE", mTemp / "rsync_log_file.txt"},
                           {"ZOVRA_RSYNC_DAEMON_LOG", mTemp / "rsync.log"}});
        if (!mAgent->connect(mClient)) throw std::runtime_error("agent: " + mAgent->output());
        mPortal.nasRole("nas", {{"attach", JsonValue::Object{{"nasName", "NAS One"},
                                                            {"agentId", "agent-7"},
                                                            {"sharedSecret", "nas-secret"},
                                                            {"newAttachment", false}}},
                                {"login", "accept_body"},
                                {"clientscmd", JsonValue::Object{}}});
        DataSet param(DataSet::OBJ);
        param.setAttribute("server", DataSet("nas.test"));
        param.setAttribute("username", DataSet("gina"));
        param.setAttribute("password", DataSet("pw"));
        command("/status/agent", "attachServer", param);
        waitFor([&] {
            const DataSet state = agenttest::apiGet(mClient, "/proc/agent").getPathNoThrow("connection/description");
            return state != DataSet::NullDataSet && std::string(state.value("")) == "Connected to server nas.test";
        });
        command("/config/backup", "setRemote",
                DataSet::fromXML("<obj><att id=\"persistent\"><obj class=\"RemoteBackupSettings\">"
                                 "<att id=\"share\"><val>backup</val></att><att id=\"subdir\"><val>desk</val></att>"
                                 "<att id=\"user\"><val>backup</val></att><att id=\"port\"><val>" +
                                 std::to_string(mDaemon->port()) +
                                 "</val></att><att id=\"enabled\"><val>true</val></att>"
                                 "<att id=\"filesEnabled\"><val>true</val></att>"
                                 "<att id=\"secureConnection\"><val>never</val></att></obj></att>"
                                 "<att id=\"nonPersistent\"><obj><att id=\"password\"><val>secret</val></att></obj>"
                                 "</att></obj>"));
    }

    std::string folder(const std::string& name) const { return mTemp / name; }
    const RsyncDaemon& daemon() const { return *mDaemon; }

    // The selection becomes that one folder.
    void select(const std::string& path) {
        if (agenttest::apiPut(mClient, "/config/backup/local",
                              "<obj class=\"LocalBackupPolicy\"><att id=\"includeSets\"><list>"
                              "<obj class=\"IncludeSet\"><att id=\"name\"><val>Folders</val></att>"
                              "<att id=\"directoryTree\"><obj class=\"DirEntry\"><att id=\"name\"><val>root</val>"
                              "</att><att id=\"isIncluded\"><val>false</val></att></obj></att></obj></list></att>"
                              "</obj>") != 200)
            throw std::runtime_error("selection refused");
        DataSet param(DataSet::OBJ);
        param.setAttribute("files", DataSet(DataSet::LIST));
        DataSet folders(DataSet::LIST);
        std::string rule = "root" + path;
        for (char& c : rule)
            if (c == '/') c = '\\';
        folders.add(DataSet(rule.c_str()));
        param.setAttribute("folders", folders);
        command("/config/backup/local", "add", param);
    }

    // One run started at the agent, until the NAS heard its end; false
    // when it did not complete.
    bool run() {
        const int since = mPortal.mark();
        command("/config/backup", "start", DataSet(DataSet::OBJ));
        waitFor([&] { return !mPortal.log({{"kind", "clientscmd"}, {"name", "markEnd"}}, since).empty(); });
        const DataSet status = agenttest::apiGet(mClient, "/proc/tasksStatus").getPathNoThrow("wyx/status");
        return status != DataSet::NullDataSet && std::string(status.value("")) == "completed";
    }

private:
    void command(const std::string& path, const std::string& name, DataSet param) {
        AAPITestResponse response;
        if (!mClient.request(AAPI_POST, path, DataSet::toXML(NASSession::generateCmdDS(name, param, 1)), response) ||
            response.status != 200)
            throw std::runtime_error(name + " refused: " + response.body);
    }
    static void waitFor(const std::function<bool()>& done) {
        for (int waited = 0; waited < 3600000; waited += 20) {
            if (done()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        throw std::runtime_error("timed out");
    }

    TempDir mTemp;
    TestPortal mPortal;
    std::unique_ptr<AgentPortal> mLink;
    std::unique_ptr<RsyncDaemon> mDaemon;
    std::unique_ptr<agenttest::AgentProcess> mAgent;
    AAPITestClient mClient;
};

// Destroyed at exit, which stops its agent.
NasBackup& nas() {
    static NasBackup single;
    return single;
}

Tree& tree(int which) {
    static Tree* trees[2] = {nullptr, nullptr};
    if (!trees[which])
        trees[which] = which == 0 ? new Tree(nas().folder("large"), 64 / std::min(scale(), 64), 8 << 20, 8 << 20)
                                  : new Tree(nas().folder("small"), 100000 / scale(), 1024, 8192);
    return *trees[which];
}

void report(benchmark::State& state, const Tree& t, bool full) {
    const double files = full ? static_cast<double>(t.files.size()) : static_cast<double>(t.files.size() / 100);
    state.counters["MB/s"] =
        benchmark::Counter(static_cast<double>(t.totalBytes()) * static_cast<double>(state.iterations()) / 1e6,
                           benchmark::Counter::kIsRate);
    state.counters["files/s"] =
        benchmark::Counter(files * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Args: tree (0 large files, 1 small files), run (0 full, 1 after 1 % changed).
void BM_LocalBackupThroughTheAgent(benchmark::State& state) {
    Tree& t = tree(static_cast<int>(state.range(0)));
    const bool full = state.range(1) == 0;
    NasBackup& target = nas();
    target.select(t.root);
    if (!full && !target.run()) state.SkipWithError("the first run failed");
    for (auto _ : state) {
        state.PauseTiming();
        if (full)
            agenttest::shell("rm -rf '" + target.daemon().modulePath() + "/desk'");
        else
            t.changeOnePercent();
        state.ResumeTiming();
        if (!target.run()) {
            state.SkipWithError("the run did not complete");
            break;
        }
    }
    report(state, t, full);
}
BENCHMARK(BM_LocalBackupThroughTheAgent)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

void BM_PlainRsyncToTheDaemon(benchmark::State& state) {
    Tree& t = tree(static_cast<int>(state.range(0)));
    const bool full = state.range(1) == 0;
    const RsyncDaemon& daemon = nas().daemon();
    const std::string command = "RSYNC_PASSWORD=secret rsync -a '" + t.root + "/' '" +
                                daemon.url("backup", "/plain" + t.root) + "/' 2>&1";
    agenttest::shell("mkdir -p '" + daemon.modulePath() + "/plain" + t.root + "'");
    if (!full) agenttest::shell(command);
    for (auto _ : state) {
        state.PauseTiming();
        if (full) {
            agenttest::shell("rm -rf '" + daemon.modulePath() + "/plain'");
            agenttest::shell("mkdir -p '" + daemon.modulePath() + "/plain" + t.root + "'");
        } else {
            t.changeOnePercent();
        }
        state.ResumeTiming();
        const std::string out = agenttest::shell(command);
        if (!out.empty()) {
            state.SkipWithError(out.c_str());
            break;
        }
    }
    report(state, t, full);
}
BENCHMARK(BM_PlainRsyncToTheDaemon)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
