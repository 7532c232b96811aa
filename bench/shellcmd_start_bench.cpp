// How long a shell command takes to start: the built zovra-tray is spawned
// with "SHELLEXTCMD 13 <path>" against the fake agent, and the time runs
// from the spawn to the agent's first request from it. Beside it, the same
// spawn of a program that only builds a QApplication and ends (this
// benchmark itself, told so by its environment): the part of a command's
// start that is Qt's own.
#include "common/AAPITypes.h"
#include "tests/support/FakeAgent.h"
#include "tests/support/SourceTree.h"
#include "tests/support/TempDir.h"

#include <benchmark/benchmark.h>

#include <QApplication>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

const char kBareEnv[] = "ZOVRA_BENCH_BARE_QAPP";

// The bare program: runs before main when the environment says so.
const bool kBareRun = [] {
    if (!getenv(kBareEnv)) return false;
    int argc = 1;
    char name[] = "bare";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    _exit(0);
}();

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> envText(extraEnv);
    for (char** e = environ; *e; ++e) envText.emplace_back(*e);
    std::vector<char*> env;
    for (std::string& e : envText) env.push_back(e.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("spawn failed: " + args[0]);
    return pid;
}

std::string selfPath() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) throw std::runtime_error("no own path");
    return std::string(path, static_cast<size_t>(n));
}

void BM_CommandSpawnToFirstRequest(benchmark::State& state) {
    TempDir temp;
    FakeAgent agent(temp / "api", true);
    agent.script(AAPI_GET, "/config/agent/serverType", {{200, "<val>portal</val>"}});
    const std::vector<std::string> env = {"QT_QPA_PLATFORM=offscreen", "HOME=" + temp.path(),
                                          "ZOVRA_API_SOCKET=" + (temp / "api"),
                                          "ZOVRA_INSTALLDIR=" + temp.path()};
    for (auto _ : state) {
        const size_t before = agent.requests().size();
        const auto start = std::chrono::steady_clock::now();
        const pid_t pid = spawn({builtPath(ZOVRA_TRAY_BIN), "SHELLEXTCMD", "13", "/bench/a.txt"}, env);
        if (!agent.waitForRequests(before + 1, 60000)) throw std::runtime_error("no request from the command");
        const auto first = agent.requests()[before].recorded;
        state.SetIterationTime(std::chrono::duration<double>(first - start).count());
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
}
BENCHMARK(BM_CommandSpawnToFirstRequest)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_BareQApplicationStart(benchmark::State& state) {
    const std::string self = selfPath();
    const std::vector<std::string> env = {std::string(kBareEnv) + "=1", "QT_QPA_PLATFORM=offscreen"};
    for (auto _ : state) {
        const pid_t pid = spawn({self}, env);
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("bare start failed");
    }
}
BENCHMARK(BM_BareQApplicationStart)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace
