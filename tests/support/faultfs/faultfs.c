/* The tests' one file-system fault layer, loaded with LD_PRELOAD into the
 * program under test. The file named by ZOVRA_FAULTFS_CONTROL holds lines
 * "<errno> <path prefix>"; a call on a path that begins with a listed
 * prefix fails with that errno instead of reaching the system (with a "d"
 * after the errno, "13d <prefix>", only the opening and reading of a
 * directory fail, so the item itself can still be looked up), and appends
 * "<errno> <path>" to the file named by ZOVRA_FAULTFS_HITS, so a test can
 * count what it caught. Calls on a descriptor or a directory stream
 * (fdopendir, getdents64, readdir) are matched by the path the descriptor
 * was opened on. The control file is read again on every call, so a test
 * may change it while the program runs. Without the variables every call
 * goes through unchanged. Not loaded under the sanitizers, whose runtimes
 * must come first. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

/* The errno listed for path, or 0. Reads with raw system calls, so that
 * reading the control file never comes back into this layer. */
static int faultFor(const char* path, int dirOp) {
    const char* control = getenv("ZOVRA_FAULTFS_CONTROL");
    if (!control || !path) return 0;
    int fd = (int)syscall(SYS_openat, AT_FDCWD, control, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[8192];
    long length = syscall(SYS_read, fd, text, sizeof(text) - 1);
    syscall(SYS_close, fd);
    if (length <= 0) return 0;
    text[length] = '\0';
    int found = 0;
    for (char* line = text; line && *line && !found;) {
        char* next = strchr(line, '\n');
        if (next) *next++ = '\0';
        char* space = strchr(line, ' ');
        if (space) {
            *space = '\0';
            const char* prefix = space + 1;
            const int dirOnly = space > line && space[-1] == 'd';
            if (*prefix && (dirOp || !dirOnly) && strncmp(path, prefix, strlen(prefix)) == 0) found = atoi(line);
        }
        line = next;
    }
    if (found) {
        const char* hits = getenv("ZOVRA_FAULTFS_HITS");
        if (hits) {
            int out = (int)syscall(SYS_openat, AT_FDCWD, hits, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
            if (out >= 0) {
                char entry[4200];
                int n = snprintf(entry, sizeof(entry), "%d %s\n", found, path);
                if (n > 0) syscall(SYS_write, out, entry, (size_t)(n < (int)sizeof(entry) ? n : (int)sizeof(entry) - 1));
                syscall(SYS_close, out);
            }
        }
    }
    return found;
}

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

#define FAIL_IF_LISTED_OP(path, failure, dirOp) \
    do {                                        \
        int listed = faultFor(path, dirOp);     \
        if (listed) {                           \
            errno = listed;                     \
            return failure;                     \
        }                                       \
    } while (0)
#define FAIL_IF_LISTED(path, failure) FAIL_IF_LISTED_OP(path, failure, 0)
#define FAIL_IF_DIR_LISTED(path, failure) FAIL_IF_LISTED_OP(path, failure, 1)

static mode_t modeOf(int flags, va_list args) {
    return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(args, int) : 0;
}

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = modeOf(flags, args);
    va_end(args);
    FAIL_IF_LISTED(path, -1);
    return NEXT(open)(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = modeOf(flags, args);
    va_end(args);
    FAIL_IF_LISTED(path, -1);
    return NEXT(open64)(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = modeOf(flags, args);
    va_end(args);
    FAIL_IF_LISTED(path, -1);
    return NEXT(openat)(dir, path, flags, mode);
}

int stat(const char* path, struct stat* out) {
    FAIL_IF_LISTED(path, -1);
    return NEXT(stat)(path, out);
}

int lstat(const char* path, struct stat* out) {
    FAIL_IF_LISTED(path, -1);
    return NEXT(lstat)(path, out);
}

int stat64(const char* path, struct stat64* out) {
    FAIL_IF_LISTED(path, -1);
    return NEXT(stat64)(path, out);
}

int lstat64(const char* path, struct stat64* out) {
    FAIL_IF_LISTED(path, -1);
    return NEXT(lstat64)(path, out);
}

int fstatat(int dir, const char* path, struct stat* out, int flags) {
    FAIL_IF_LISTED(path, -1);
    return NEXT(fstatat)(dir, path, out, flags);
}

int statfs(const char* path, struct statfs* out) {
    FAIL_IF_LISTED(path, -1);
    return NEXT(statfs)(path, out);
}

int access(const char* path, int mode) {
    FAIL_IF_LISTED(path, -1);
    return NEXT(access)(path, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = modeOf(flags, args);
    va_end(args);
    FAIL_IF_LISTED(path, -1);
    return NEXT(openat64)(dir, path, flags, mode);
}

int statx(int dir, const char* path, int flags, unsigned int mask, struct statx* out) {
    FAIL_IF_LISTED(path, -1);
    return NEXT(statx)(dir, path, flags, mask, out);
}

DIR* opendir(const char* path) {
    FAIL_IF_DIR_LISTED(path, NULL);
    return NEXT(opendir)(path);
}

/* The path a descriptor was opened on, from /proc; empty when unknown. */
static const char* pathOfFd(int fd, char* out, size_t size) {
    char link[64];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    long length = syscall(SYS_readlinkat, AT_FDCWD, link, out, size - 1);
    out[length > 0 ? length : 0] = '\0';
    return out;
}

DIR* fdopendir(int fd) {
    char path[4096];
    FAIL_IF_DIR_LISTED(pathOfFd(fd, path, sizeof(path)), NULL);
    return NEXT(fdopendir)(fd);
}

ssize_t getdents64(int fd, void* buffer, size_t size) {
    char path[4096];
    FAIL_IF_DIR_LISTED(pathOfFd(fd, path, sizeof(path)), -1);
    return NEXT(getdents64)(fd, buffer, size);
}

struct dirent* readdir(DIR* dir) {
    char path[4096];
    FAIL_IF_DIR_LISTED(pathOfFd(dirfd(dir), path, sizeof(path)), NULL);
    return NEXT(readdir)(dir);
}

struct dirent64* readdir64(DIR* dir) {
    char path[4096];
    FAIL_IF_DIR_LISTED(pathOfFd(dirfd(dir), path, sizeof(path)), NULL);
    return NEXT(readdir64)(dir);
}
