#pragma once
// The peak resident memory of a process (a child the benchmark started), as
// /proc/<pid>/status counts it (VmHWM), and its reset, so that one piece of
// work's peak can be read from a process that lives across several.
#include <unistd.h>

#include <fstream>
#include <string>

// Sets the peak back to the current size; false when the kernel refuses
// (it needs the right to trace the process).
inline bool resetPeakMemory(pid_t pid) {
    std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
    out << "5";
    out.flush();
    return out.good();
}

// The peak resident size in MiB; 0 when the process is gone.
inline double peakMemoryMiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (in >> key) {
        if (key == "VmHWM:") {
            double kib = 0;
            in >> kib;
            return kib / 1024;
        }
        in.ignore(4096, '\n');
    }
    return 0;
}
