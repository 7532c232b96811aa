#pragma once
// nss_wrapper gives a child users, groups and host names from files of the
// test's own (LD_PRELOAD with its NSS_WRAPPER_* variables), without touching
// the system's databases.
#include <unistd.h>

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

}  // namespace nsswrapper
