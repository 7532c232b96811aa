#pragma once
// Wall time of one piece of work beside the machine's load: the benches
// print their peer's figure from the same run, and the load says how far
// the two can be trusted.
#include <chrono>
#include <fstream>
#include <functional>

inline double secondsOf(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The one-minute load average.
inline double loadAverage() {
    double load = 0;
    std::ifstream("/proc/loadavg") >> load;
    return load;
}
