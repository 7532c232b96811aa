#pragma once
// The CPU time a process has spent so far: a child the benchmark started,
// as /proc/<pid>/stat counts it, or the benchmark itself.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <system_error>

// User and system CPU seconds counted in a /proc stat file; 0 when it is gone.
inline double statCpuSeconds(const std::string& statPath) {
    std::ifstream in(statPath);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    // Fields 3 to 13 precede the user (14) and system (15) times.
    for (int i = 3; i <= 13 && fields >> field; ++i) {
    }
    fields >> user >> system;
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// User and system CPU seconds of a process so far; 0 when it is gone.
inline double cpuSeconds(pid_t pid) { return statCpuSeconds("/proc/" + std::to_string(pid) + "/stat"); }

// CPU seconds per thread of a process so far, by thread id: a thread near
// the wall time of a piece of work is what bounds it.
inline std::map<std::string, double> threadCpuSeconds(pid_t pid) {
    std::map<std::string, double> threads;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error))
        threads[task.path().filename().string()] = statCpuSeconds(task.path().string() + "/stat");
    return threads;
}

// The most CPU seconds one thread alive at the end spent between two readings of threadCpuSeconds.
inline double busiestThreadSeconds(const std::map<std::string, double>& before,
                                   const std::map<std::string, double>& after) {
    double most = 0;
    for (const auto& [thread, seconds] : after) {
        const auto earlier = before.find(thread);
        most = std::max(most, seconds - (earlier == before.end() ? 0 : earlier->second));
    }
    return most;
}

// User and system CPU seconds of this process, all its threads, to the
// microsecond: the clock ticks of /proc are too coarse for a scan of a few milliseconds.
inline double ownCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Voluntary and involuntary context switches of a process's live threads so
// far, as /proc/<pid>/task/*/status counts them; threads that ended are not
// counted.
inline unsigned long long contextSwitches(pid_t pid) {
    unsigned long long total = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream in(task.path().string() + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                total += std::stoull(line.substr(line.find(':') + 1));
        }
    }
    return total;
}
