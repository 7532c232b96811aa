// The support report of the built zovra-agent over its local socket, from a
// log folder of 200 MiB (20 incompressible files of 10 MiB), beside bsdtar
// writing a zip of the same folder: the archive writer's own cost bounds
// the report's throughput.
#include "bench/BenchSourceDir.h"
#include "tests/support/AgentProcess.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

// Both cases share one agent and one folder of random logs, built on first use and kept until the
// process exits. One case times report requests over the agent's socket, the other a bsdtar run
// over the same files. Whichever runs first pays for the setup before its timed loop begins.
constexpr int kFiles = 20;
constexpr int64_t kFileBytes = 10 << 20;

struct BenchAgent {
    BenchAgent() {
        // The final 0 keeps a value the caller has already exported.
        setenv("ZOVRA_SOURCE_DIR", benchSourceDir().c_str(), 0);
        agent = std::make_unique<agenttest::AgentProcess>(temp);
        agenttest::shell("mkdir -p '" + agent->path("log") + "'");
        // The logs are written before the agent starts, so its first report already finds the full
        // set.
        for (int i = 0; i < kFiles; ++i)
            agenttest::shell("head -c " + std::to_string(kFileBytes) + " /dev/urandom > '" +
                             agent->path("log/file" + std::to_string(i) + ".log") + "'");
        agent->start({}, {{"ZOVRA_USERS_ROOT", agent->path("homes")}});
        ready = agent->connect(client);
    }
    ~BenchAgent() {
        client.disconnect();
        agent->terminate();
    }

    // Members are destroyed in reverse order, so the folder outlives the agent that uses it.
    TempDir temp;
    std::unique_ptr<agenttest::AgentProcess> agent;
    AAPITestClient client;
    bool ready = false;
};

BenchAgent& bench() {
    static BenchAgent instance;
    return instance;
}

void BM_SupportReportOverSocket(benchmark::State& state) {
    BenchAgent& b = bench();
    if (!b.ready) {
        state.SkipWithError("the agent did not start");
        return;
    }
    int64_t bytes = 0;
    for (auto _ : state) {
        AAPITestResponse answer;
        if (!b.client.request(0, "/supportreport", "", answer, nullptr, 600000) || answer.status != 200) {
            state.SkipWithError("no report");
            break;
        }
        // Counts reply bytes, whereas the bsdtar case counts input bytes; the rates compare
        // because random data hardly shrinks.
        bytes += static_cast<int64_t>(answer.body.size());
    }
    state.SetBytesProcessed(bytes);
}

void BM_BsdtarZip(benchmark::State& state) {
    BenchAgent& b = bench();
    const std::string command = "bsdtar --format zip -cf /dev/null -C '" + b.agent->path("log") + "' .";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError("bsdtar failed");
    // Each run counts as 20 * 10,485,760 = 209,715,200 bytes read.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFiles * kFileBytes);
}

}  // namespace

BENCHMARK(BM_SupportReportOverSocket)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BsdtarZip)->Unit(benchmark::kMillisecond)->UseRealTime();
