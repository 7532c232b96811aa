// BackupConn exchanges on one connection to the project's AAPI server code
// (the fake agent, its loop on a thread of its own), beside the tests' raw
// AAPI client on the same server: exchanges per second with empty bodies,
// and MB/s with 1 MiB answers. Compare the two clients'
// figures, not the absolute numbers.
#include "cli/BackupConn.h"
#include "common/Dlog.h"
#include "common/Paths.h"
#include "bench/RawClientLoop.h"
#include "tests/support/FakeAgent.h"
#include "tests/support/TempDir.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

constexpr size_t kMiB = 1 << 20;

class Server {
public:
    Server() : mAgent(mTemp / "api") {
        // The server's debug trace would dominate what is measured.
        gDLevel = DLOG_ERROR;
        Paths::setOverride(PathId::ApiSocket, mAgent.socketPath());
        mAgent.script(0, "/empty", {{200, ""}});
        mAgent.script(0, "/big", {{200, std::string(kMiB, 'a')}});
    }
    const std::string& socketPath() const { return mAgent.socketPath(); }

private:
    TempDir mTemp;
    FakeAgent mAgent;
};

Server& server() {
    static Server instance;
    return instance;
}

void BM_BackupConnEmpty(benchmark::State& state) {
    server();
    BackupConn conn;
    std::string answer;
    for (auto _ : state) {
        if (conn.SendToBackService("", "/empty", 0, &answer) != 0) {
            state.SkipWithError("exchange failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BackupConnEmpty)->UseRealTime();

void BM_RawClientEmpty(benchmark::State& state) {
    if (runRawClientGets(state, server().socketPath(), "/empty",
                         [](const AAPITestResponse& r) { return r.status == 200; }))
        state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawClientEmpty)->UseRealTime();

void BM_BackupConn1MiB(benchmark::State& state) {
    server();
    BackupConn conn;
    std::string answer;
    for (auto _ : state) {
        if (conn.SendToBackService("", "/big", 0, &answer) != 0 || answer.size() != kMiB) {
            state.SkipWithError("exchange failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_BackupConn1MiB)->UseRealTime();

void BM_RawClient1MiB(benchmark::State& state) {
    if (runRawClientGets(state, server().socketPath(), "/big",
                         [](const AAPITestResponse& r) { return r.body.size() == kMiB; }))
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_RawClient1MiB)->UseRealTime();

}  // namespace
