// Starting a child from a process the size of the agent: the daemon's start
// primitive (RSExecAndWaitArgv, as the local backup starts its scripts and
// rsync) running /bin/true, beside glibc's posix_spawn of the same program
// and a plain fork and execve, taking turns in every iteration so that all
// see the same load. Arg: the resident heap in MiB (the agent holds about
// 25). spawn_ms, posix_spawn_ms and fork_ms are milliseconds per start,
// x_posix_spawn and x_fork the primitive's ratios (direction: near 1 beside
// posix_spawn, below 1 beside fork).
#include "bench/Stopwatch.h"
#include "libagent/ProcessStart.h"

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

extern char** environ;

namespace {

char kTrue[] = "/bin/true";

int reap(pid_t pid) {
    int raw = 0;
    while (waitpid(pid, &raw, 0) < 0)
        if (errno != EINTR) throw std::runtime_error("waitpid failed");
    return raw;
}

void daemonStart() {
    char* argv[] = {kTrue, nullptr};
    int status = -1;
    if (RSExecAndWaitArgv(kTrue, argv, &status) != 0 || status != 0) throw std::runtime_error("start failed");
}

void posixSpawn() {
    char* argv[] = {kTrue, nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, kTrue, nullptr, nullptr, argv, environ) != 0) throw std::runtime_error("posix_spawn");
    reap(pid);
}

void forkExec() {
    char* argv[] = {kTrue, nullptr};
    const pid_t pid = fork();
    if (pid == 0) {
        execve(kTrue, argv, environ);
        _exit(127);
    }
    if (pid < 0) throw std::runtime_error("fork failed");
    reap(pid);
}

void BM_ProcessStart(benchmark::State& state) {
    // Touched page by page, so that it is resident as the agent's heap is.
    const size_t bytes = static_cast<size_t>(state.range(0)) << 20;
    std::unique_ptr<char[]> heap(new char[bytes]);
    memset(heap.get(), 1, bytes);
    const std::function<void()> starts[3] = {daemonStart, posixSpawn, forkExec};
    double seconds[3] = {0, 0, 0};
    constexpr int kStartsPerTurn = 20;
    int turn = 0;
    for (auto _ : state) {
        for (int i = 0; i < 3; ++i) {
            const int which = (turn + i) % 3;
            seconds[which] += secondsOf([&] {
                for (int n = 0; n < kStartsPerTurn; ++n) starts[which]();
            });
        }
        ++turn;
    }
    benchmark::DoNotOptimize(heap.get());
    const double count = static_cast<double>(state.iterations()) * kStartsPerTurn;
    state.counters["spawn_ms"] = seconds[0] * 1000 / count;
    state.counters["posix_spawn_ms"] = seconds[1] * 1000 / count;
    state.counters["fork_ms"] = seconds[2] * 1000 / count;
    state.counters["x_posix_spawn"] = seconds[1] > 0 ? seconds[0] / seconds[1] : 0;
    state.counters["x_fork"] = seconds[2] > 0 ? seconds[0] / seconds[2] : 0;
}
BENCHMARK(BM_ProcessStart)->Arg(25)->Arg(200)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
