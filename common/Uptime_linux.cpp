/*
 * Supplies the system clocks through clock_gettime, with one shared source object that lives for
 * the whole process.
 */
#include "common/Uptime.h"

#include "common/Dlog.h"

#include <cerrno>
#include <cstring>

namespace {
class LinuxClockSource : public ClockSource {
public:
    void monotonic(timespec& out) override { read(CLOCK_MONOTONIC, out); }
    void calendar(timespec& out) override { read(CLOCK_REALTIME, out); }

private:
    static void read(clockid_t id, timespec& out) {
        if (clock_gettime(id, &out) != 0) {
            DlogFunc(DLOG_ERROR, "clock_gettime(%d) failed: %s\n", static_cast<int>(id),
                     strerror(errno));
            // A failed reading is logged and answered as zero, so callers get no error to check.
            out = timespec{};
        }
    }
};
}  // namespace

ClockSource* systemClockSource() {
    static LinuxClockSource source;
    return &source;
}
