/* The tests' one file-system fault layer in its preload mode, loaded with
 * LD_PRELOAD into the program under test. The file named by
 * ZOVRA_FAULTFS_CONTROL holds lines "<errno>[letters] <path prefix>"
 * (control.h); a call on a path that begins with a listed prefix fails with
 * that errno instead of reaching the system ("13d <prefix>": only the
 * opening and reading of a directory fail, so the item itself can still be
 * looked up), and appends "<errno> <path>" to the file named by
 * ZOVRA_FAULTFS_HITS, so a test can count what it caught. Calls on a
 * descriptor or a directory stream
 * (fdopendir, getdents64, readdir, fsync, futimens, fchmod, fchown) are matched by the
 * path the descriptor was opened on, and a name relative to a folder's descriptor or below
 * its /proc name (utimensat, fchmodat, fchownat, setxattr) by that folder's path. The control file is read again on every call, so a test
 * may change it while the program runs. Without the variables every call
 * goes through unchanged. Not loaded under the sanitizers, whose runtimes
 * must come first. */
#define _GNU_SOURCE
#include "control.h"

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
#include <sys/xattr.h>
#include <unistd.h>

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

#define FAIL_IF_LISTED_OP(path, failure, kind)       \
    do {                                             \
        int listed = faultfs_fault_for(path, kind);  \
        if (listed) {                                \
            errno = listed;                          \
            return failure;                          \
        }                                            \
    } while (0)
#define FAIL_IF_OPEN_LISTED(path, failure) FAIL_IF_LISTED_OP(path, failure, 'o')
#define FAIL_IF_STAT_LISTED(path, failure) FAIL_IF_LISTED_OP(path, failure, 's')
#define FAIL_IF_DIR_LISTED(path, failure) FAIL_IF_LISTED_OP(path, failure, 'd')

static mode_t modeOf(int flags, va_list args) {
    return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(args, int) : 0;
}

static const char* pathAt(int dir, const char* name, char* out, size_t size);

/* A file without a name (O_TMPFILE) is refused by the folder it is made in:
 * its path argument names only that folder. Sets errno when refused. */
static int unnamedRefused(int dir, const char* path, int flags) {
    char folder[8192];
    if ((flags & O_TMPFILE) != O_TMPFILE) return 0;
    const int listed = faultfs_fault_for(pathAt(dir, path, folder, sizeof(folder)), 'n');
    if (listed) errno = listed;
    return listed;
}

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = modeOf(flags, args);
    va_end(args);
    if (unnamedRefused(AT_FDCWD, path, flags)) return -1;
    FAIL_IF_OPEN_LISTED(path, -1);
    return NEXT(open)(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = modeOf(flags, args);
    va_end(args);
    if (unnamedRefused(AT_FDCWD, path, flags)) return -1;
    FAIL_IF_OPEN_LISTED(path, -1);
    return NEXT(open64)(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = modeOf(flags, args);
    va_end(args);
    if (unnamedRefused(dir, path, flags)) return -1;
    FAIL_IF_OPEN_LISTED(path, -1);
    return NEXT(openat)(dir, path, flags, mode);
}

int stat(const char* path, struct stat* out) {
    FAIL_IF_STAT_LISTED(path, -1);
    return NEXT(stat)(path, out);
}

int lstat(const char* path, struct stat* out) {
    FAIL_IF_STAT_LISTED(path, -1);
    return NEXT(lstat)(path, out);
}

int stat64(const char* path, struct stat64* out) {
    FAIL_IF_STAT_LISTED(path, -1);
    return NEXT(stat64)(path, out);
}

int lstat64(const char* path, struct stat64* out) {
    FAIL_IF_STAT_LISTED(path, -1);
    return NEXT(lstat64)(path, out);
}

int fstatat(int dir, const char* path, struct stat* out, int flags) {
    FAIL_IF_STAT_LISTED(path, -1);
    return NEXT(fstatat)(dir, path, out, flags);
}

int statfs(const char* path, struct statfs* out) {
    FAIL_IF_STAT_LISTED(path, -1);
    return NEXT(statfs)(path, out);
}

int access(const char* path, int mode) {
    FAIL_IF_STAT_LISTED(path, -1);
    return NEXT(access)(path, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = modeOf(flags, args);
    va_end(args);
    if (unnamedRefused(dir, path, flags)) return -1;
    FAIL_IF_OPEN_LISTED(path, -1);
    return NEXT(openat64)(dir, path, flags, mode);
}

int statx(int dir, const char* path, int flags, unsigned int mask, struct statx* out) {
    FAIL_IF_STAT_LISTED(path, -1);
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

/* Only a folder's sync: a file's would match the same prefix. */
static int folderSyncFault(int fd) {
    struct stat st;
    char path[4096];
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
    return faultfs_fault_for(pathOfFd(fd, path, sizeof(path)), 'y');
}

// fsync and fdatasync fail alike on a listed folder.
static int syncUnlessListed(int fd, int (*next)(int)) {
    const int listed = folderSyncFault(fd);
    if (listed) {
        errno = listed;
        return -1;
    }
    return next(fd);
}

int fsync(int fd) { return syncUnlessListed(fd, NEXT(fsync)); }

// Setting a listed folder's times ('t') or a file's ('u') through its descriptor fails.
int futimens(int fd, const struct timespec times[2]) {
    struct stat st;
    char path[4096];
    if (fstat(fd, &st) == 0) FAIL_IF_LISTED_OP(pathOfFd(fd, path, sizeof(path)), -1, S_ISDIR(st.st_mode) ? 't' : 'u');
    return NEXT(futimens)(fd, times);
}

int fdatasync(int fd) { return syncUnlessListed(fd, NEXT(fdatasync)); }

/* The path a call names relative to a folder's descriptor, or through a
 * descriptor's /proc name, as the folder was opened. */
static const char* pathAt(int dir, const char* name, char* out, size_t size) {
    static const char kFds[] = "/proc/self/fd/";
    if (name[0] == '/' && strncmp(name, kFds, sizeof(kFds) - 1) != 0) {
        snprintf(out, size, "%s", name);
        return out;
    }
    const char* rest = name;
    if (name[0] == '/') {
        char* end = NULL;
        dir = (int)strtol(name + sizeof(kFds) - 1, &end, 10);
        rest = *end == '/' ? end + 1 : end;
    }
    char folder[4096];
    if (dir == AT_FDCWD) {
        if (!getcwd(folder, sizeof(folder))) folder[0] = '\0';
    } else {
        pathOfFd(dir, folder, sizeof(folder));
    }
    snprintf(out, size, *rest ? "%s/%s" : "%s", folder, rest);
    return out;
}

/* A file's times, mode and extended attributes set by name. */
int utimensat(int dir, const char* name, const struct timespec times[2], int flags) {
    char path[8192];
    FAIL_IF_LISTED_OP(pathAt(dir, name, path, sizeof(path)), -1, 'u');
    return NEXT(utimensat)(dir, name, times, flags);
}

int fchmodat(int dir, const char* name, mode_t mode, int flags) {
    char path[8192];
    FAIL_IF_LISTED_OP(pathAt(dir, name, path, sizeof(path)), -1, 'm');
    return NEXT(fchmodat)(dir, name, mode, flags);
}

/* An item's owner and group changed by name. */
int fchownat(int dir, const char* name, uid_t owner, gid_t group, int flags) {
    char path[8192];
    FAIL_IF_LISTED_OP(pathAt(dir, name, path, sizeof(path)), -1, 'c');
    return NEXT(fchownat)(dir, name, owner, group, flags);
}

/* An item's owner and group changed through its descriptor. */
int fchown(int fd, uid_t owner, gid_t group) {
    char path[4096];
    FAIL_IF_LISTED_OP(pathOfFd(fd, path, sizeof(path)), -1, 'c');
    return NEXT(fchown)(fd, owner, group);
}

/* A file's mode set through its descriptor. */
int fchmod(int fd, mode_t mode) {
    struct stat st;
    char path[4096];
    if (fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode)) FAIL_IF_LISTED_OP(pathOfFd(fd, path, sizeof(path)), -1, 'm');
    return NEXT(fchmod)(fd, mode);
}

int lsetxattr(const char* name, const char* attribute, const void* value, size_t size, int flags) {
    char path[8192];
    FAIL_IF_LISTED_OP(pathAt(AT_FDCWD, name, path, sizeof(path)), -1, 'x');
    return NEXT(lsetxattr)(name, attribute, value, size, flags);
}

int setxattr(const char* name, const char* attribute, const void* value, size_t size, int flags) {
    char path[8192];
    FAIL_IF_LISTED_OP(pathAt(AT_FDCWD, name, path, sizeof(path)), -1, 'x');
    return NEXT(setxattr)(name, attribute, value, size, flags);
}
