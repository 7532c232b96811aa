// Local backups through zovra-agent, attached to the test portal's NAS
// role, into an rsync daemon on loopback, beside rsync alone with the
// options the agent gave its own rsync (its filter files included) into the
// same daemon: two trees (512 MiB of incompressible files; 100,000 files of
// 1-8 KiB), a full run into an empty share folder, a run after 1 % of the
// files changed and a run after no change (beside the same with `-n`). The
// agent and rsync take turns in every iteration and the ratio is printed
// (direction: within 1.3x).
// ZOVRA_BENCH_SCALE=n divides both trees by n for a quick look.
#include "bench/BenchSourceDir.h"
#include "bench/RandomTree.h"
#include "bench/Stopwatch.h"
#include "common/AAPITypes.h"
#include "db/NASSession.h"
#include "tests/support/AgentPortal.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/RsyncDaemon.h"
#include "tests/support/SourceTree.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPortal.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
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

// text inside single quotes of the shell.
std::string quoted(const std::string& text) {
    std::string out;
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out;
}

// Writes back the data the file system holding folder keeps in memory. A
// timed run starts only after that: the agent's durable save of its settings
// at a run's end would otherwise wait behind the writeback of what the set-up
// or the run before wrote (hundreds of ms after 1 GiB), while rsync, which
// saves nothing durably, never waits on it.
void writeBack(const std::string& folder) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool done = fd >= 0 && syncfs(fd) == 0;
    if (fd >= 0) close(fd);
    if (!done) throw std::runtime_error("cannot write back " + folder + ": " + strerror(errno));
}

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
        for (const char* dir : {"bin", "run", "daemon", "stock", "stock/run"}) mkdir((mTemp / dir).c_str(), 0755);
        if (symlink(builtPath(ZOVRA_RSYNC_SHIM).c_str(), (mTemp / "bin/rsync.zovra").c_str()) != 0) throw std::runtime_error("shim");
        mDaemon = std::make_unique<RsyncDaemon>(mTemp / "daemon");
        mAgent = std::make_unique<agenttest::AgentProcess>(mTemp);
        mAgent->usePortal(*mLink);
        mAgent->start({}, {{"ZOVRA_NAS_AUTHORITY_CERT", authority},
                           {"ZOVRA_RSYNC_DIR", mTemp / "bin"},
                           {"ZOVRA_STOCK_RSYNC", stockRsync()},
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

    // The agent's next run goes through a small shell that keeps its rsync's
    // arguments and rules files for the peers to replay.
    void recordRsyncArguments() const {
        unlink(argsFile().c_str());
        const std::string wrapper = stockRsync() + ".new";
        std::ofstream(wrapper) << "#!/bin/sh\ncp -a '" << mTemp / "run" << "/.' '" << mTemp / "stock/run"
                               << "/'\nprintf '%s\\0' \"$@\" > '" << argsFile() << "'\nexec /usr/bin/rsync \"$@\"\n";
        if (chmod(wrapper.c_str(), 0755) != 0) throw std::runtime_error("stock rsync");
        replaceStockRsync(wrapper);
    }
    // Later runs start the system's rsync itself, as a user's machine does.
    void stopRecording() const {
        const std::string link = stockRsync() + ".new";
        unlink(link.c_str());
        if (symlink("/usr/bin/rsync", link.c_str()) != 0) throw std::runtime_error("stock rsync");
        replaceStockRsync(link);
    }

    // A shell command running the system's rsync with the arguments the
    // agent's rsync took, as a dry run if asked, into target.
    std::string agentRsyncCommand(bool dryRun, const std::string& target) const {
        std::ifstream in(argsFile(), std::ios::binary);
        std::vector<std::string> args;
        for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
        if (args.size() < 2) throw std::runtime_error("the agent's rsync arguments were not recorded");
        args.back() = target;
        if (dryRun) args.insert(args.end() - 2, "--dry-run");
        const std::string run = mTemp / "run";
        std::string command = "RSYNC_PASSWORD=secret /usr/bin/rsync";
        for (std::string arg : args) {
            for (size_t at = arg.find(run); at != std::string::npos; at = arg.find(run, at + 1))
                arg.replace(at, run.size(), mTemp / "stock/run");
            command += " '" + quoted(arg) + "'";
        }
        return command;
    }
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

    // One run started at the agent, until the NAS heard its end (woken by
    // that entry, not polled); false when it did not complete.
    bool run() {
        const int since = mPortal.mark();
        command("/config/backup", "start", DataSet(DataSet::OBJ));
        mPortal.waitFor({{"kind", "clientscmd"}, {"name", "markEnd"}}, 1, 3600, since);
        const DataSet status = agenttest::apiGet(mClient, "/proc/tasksStatus").getPathNoThrow("wyx/status");
        return status != DataSet::NullDataSet && std::string(status.value("")) == "completed";
    }

private:
    std::string argsFile() const { return mTemp / "stock/args"; }
    std::string stockRsync() const { return mTemp / "stock/rsync"; }
    void replaceStockRsync(const std::string& with) const {
        if (rename(with.c_str(), stockRsync().c_str()) != 0) throw std::runtime_error("stock rsync");
    }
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

enum RunKind { kFull = 0, kOnePercentChanged = 1, kNoChange = 2 };

// Args: tree (0 large files, 1 small files), run (RunKind). Every
// iteration runs the agent, plain rsync and plain rsync at the priority
// the agent gives its child (19) on the same tree, each first in turn, so
// that all see the same load, and each after the data before it was
// written back: agent_s, rsync_s and rsync19_s are their seconds per run,
// x_rsync and x_rsync19 the agent's ratios, load the 1-minute load average
// around the case. The agent's run after no change
// is set beside `rsync -n`.
void BM_LocalBackupBesideRsync(benchmark::State& state) {
    Tree& t = tree(static_cast<int>(state.range(0)));
    const auto kind = static_cast<RunKind>(state.range(1));
    NasBackup& target = nas();
    const RsyncDaemon& daemon = target.daemon();
    // Each rsync into a share folder of its own, so that each sees the change.
    const std::string folders[2] = {"/plain" + t.root, "/plain19" + t.root};
    const auto rsync = [&](int which, bool dryRun) {
        return target.agentRsyncCommand(dryRun, daemon.url("backup", folders[which])) +
               " > /dev/null 2>&1 || echo rsync failed: $?";
    };
    // Every case starts all three from empty destinations: the agent's share
    // folder would otherwise still hold the previous case's tree (moved into
    // its .Trash when the selection changed), which the peers' never see.
    const auto emptyDestinations = [&] {
        agenttest::shell("rm -rf '" + daemon.modulePath() + "/desk'");
        for (const std::string& folder : folders)
            agenttest::shell("rm -rf '" + daemon.modulePath() + folder + "' && mkdir -p '" + daemon.modulePath() +
                             folder + "'");
    };
    target.select(t.root);
    emptyDestinations();
    // A first run, untimed, records the options the peers take.
    target.recordRsyncArguments();
    if (!target.run()) state.SkipWithError("the first run failed");
    target.stopRecording();
    if (kind != kFull)
        for (int which : {0, 1}) agenttest::shell(rsync(which, false));
    const bool dryRun = kind == kNoChange;
    const double loadBefore = loadAverage();
    double seconds[3] = {0, 0, 0};
    std::string failure;
    const std::function<void()> runs[3] = {
        [&] {
            if (!target.run()) failure = "the agent's run did not complete";
        },
        [&] { failure += agenttest::shell(rsync(0, dryRun)); },
        [&] { failure += agenttest::shell("nice -n 19 sh -c '" + quoted(rsync(1, dryRun)) + "'"); },
    };
    int turn = 0;
    for (auto _ : state) {
        if (kind == kFull) {
            emptyDestinations();
        } else if (kind == kOnePercentChanged) {
            t.changeOnePercent();
        }
        for (int i = 0; i < 3; ++i) {
            const int which = (turn + i) % 3;
            writeBack(daemon.modulePath());
            seconds[which] += secondsOf(runs[which]);
        }
        ++turn;
        if (!failure.empty()) {
            state.SkipWithError(failure.c_str());
            break;
        }
    }
    const double count = static_cast<double>(state.iterations());
    const double files = kind == kOnePercentChanged ? static_cast<double>(std::max<size_t>(1, t.files.size() / 100))
                                                    : static_cast<double>(t.files.size());
    state.counters["agent_s"] = seconds[0] / count;
    state.counters["rsync_s"] = seconds[1] / count;
    state.counters["rsync19_s"] = seconds[2] / count;
    state.counters["x_rsync"] = seconds[1] > 0 ? seconds[0] / seconds[1] : 0;
    state.counters["x_rsync19"] = seconds[2] > 0 ? seconds[0] / seconds[2] : 0;
    state.counters["agent_files/s"] = seconds[0] > 0 ? files * count / seconds[0] : 0;
    state.counters["load"] = (loadBefore + loadAverage()) / 2;
    state.SetLabel(std::string(kind == kFull ? "full" : kind == kOnePercentChanged ? "1% changed" : "no change") +
                   (kind == kNoChange ? " beside rsync -n" : " beside rsync") + " with the agent's options");
}
BENCHMARK(BM_LocalBackupBesideRsync)
    ->ArgsProduct({{0, 1}, {kFull, kOnePercentChanged, kNoChange}})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
