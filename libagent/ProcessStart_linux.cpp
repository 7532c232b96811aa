// Linux side of the process utilities: the process table is read from /proc
// and the per-thread effective uid is changed by the raw system call.
#include "libagent/ProcessStart.h"

#include "common/Dlog.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool executableMatches(const char* procEntry, const char* program, bool byPath) {
    std::string link = std::string("/proc/") + procEntry + "/exe";
    char target[4096];
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) return false;  // gone, a zombie, or not ours to look at
    target[n] = '\0';
    if (byPath) return strcmp(target, program) == 0;
    const char* slash = strrchr(target, '/');
    return strcmp(slash ? slash + 1 : target, program) == 0;
}

}  // namespace

pid_t getProcessId(const char* program, bool sorted) {
    if (!program || !*program) return 0;
    DIR* dir = opendir("/proc");
    if (!dir) {
        DlogFunc(DLOG_ERROR, "getProcessId: cannot read /proc: %s", strerror(errno));
        return 0;
    }
    bool byPath = strchr(program, '/') != nullptr;
    pid_t found = 0;
    while (const dirent* entry = readdir(dir)) {
        char* end = nullptr;
        long pid = strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        if (sorted && found != 0 && pid >= found) continue;
        if (!executableMatches(entry->d_name, program, byPath)) continue;
        found = static_cast<pid_t>(pid);
        if (!sorted) break;
    }
    if (closedir(dir) != 0) DlogFunc(DLOG_WARNING, "getProcessId: closedir failed, errno %d", errno);
    return found;
}

int setThreadEuid(uid_t uid) {
    // The raw call changes only the calling thread; glibc's wrapper would
    // change every thread of the daemon.
    return static_cast<int>(syscall(SYS_setreuid, static_cast<long>(-1), static_cast<long>(uid)));
}
