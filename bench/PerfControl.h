#pragma once
// Keeps a profile on the timed part of a bench: with ZOVRA_BENCH_PERF_CTL
// naming perf's control FIFO and ZOVRA_BENCH_PERF_ACK its acknowledgement
// FIFO, a ProfiledSpan turns perf's sampling on for its lifetime, e.g.
//   mkfifo ctl ack
//   ZOVRA_BENCH_PERF_CTL=ctl ZOVRA_BENCH_PERF_ACK=ack
//     perf record -D -1 --control fifo:ctl,ack -g -- bench/full_scan_bench
// Untimed set-up (a first scan before a rescan) stays out of the profile.
// Without the variables it does nothing.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

class ProfiledSpan {
public:
    ProfiledSpan() { command("enable\n"); }
    ~ProfiledSpan() { command("disable\n"); }
    ProfiledSpan(const ProfiledSpan&) = delete;
    ProfiledSpan& operator=(const ProfiledSpan&) = delete;

private:
    // Waits for perf's acknowledgement, so that the span's work is sampled
    // from its start.
    static void command(const char* text) {
        const char* control = std::getenv("ZOVRA_BENCH_PERF_CTL");
        const char* ack = std::getenv("ZOVRA_BENCH_PERF_ACK");
        if (!control || !ack) return;
        const int out = ::open(control, O_WRONLY);
        if (out < 0) return;
        const bool sent = ::write(out, text, std::strlen(text)) == static_cast<ssize_t>(std::strlen(text));
        ::close(out);
        if (!sent) return;
        const int in = ::open(ack, O_RDONLY);
        if (in < 0) return;
        char reply[8];
        while (::read(in, reply, sizeof reply) < 0 && errno == EINTR) {
        }
        ::close(in);
    }
};
