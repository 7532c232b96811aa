#pragma once
// nss_wrapper gives a child users, groups and host names from files of the
// test's own (LD_PRELOAD with its NSS_WRAPPER_* variables), without touching
// the system's databases.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace nsswrapper {

inline constexpr char kLibrary[] = "/usr/lib/x86_64-linux-gnu/libnss_wrapper.so";

// nss_wrapper opens libc with RTLD_DEEPBIND, which the sanitizers refuse.
inline bool usable() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return false;
#else
    return access(kLibrary, R_OK) == 0;
#endif
}

// nss_wrapper reads its files at the first lookup without a lock, so
// lookups from two threads before then can read a half-built table. A
// test whose code looks up users from several threads calls this once
// first, on one thread.
inline void loadFiles() {
    passwd entry;
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    getpwnam_r("root", &entry, buffer.data(), buffer.size(), &found);
    gid_t groups[8];
    int count = 8;
    getgrouplist("root", 0, groups, &count);
}

}  // namespace nsswrapper
