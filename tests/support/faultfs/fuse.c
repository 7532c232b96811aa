/* faultfs in its FUSE mode, for programs that cannot take a preloaded
 * library (those built with the sanitizers):
 *   zovra-faultfs BACKING MOUNTPOINT [fuse options]
 * mounts a pass-through of the folder BACKING at MOUNTPOINT. A call on a
 * path under the mount point fails as the control file named by
 * ZOVRA_FAULTFS_CONTROL lists it (control.h), the path matched as programs
 * see it (MOUNTPOINT/...), so one control file serves both modes; hits go
 * to ZOVRA_FAULTFS_HITS. The kernel is told to cache nothing, so a changed
 * control file takes effect at the next call. Run as root with
 * allow_other and default_permissions, so that other users reach the
 * mount and the kernel checks their modes; what they make is theirs. */
#define _GNU_SOURCE
#define FUSE_USE_VERSION 35
#include "control.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

static int gBacking = -1;
static char gMount[PATH_MAX];

/* The path relative to the backing folder ("." for the root). */
static const char* rel(const char* path) { return path[1] ? path + 1 : "."; }

/* The errno listed for a call of that kind on path, as negative result. */
static int fault(const char* path, char kind) {
    char seen[PATH_MAX * 2];
    snprintf(seen, sizeof(seen), "%s%s", gMount, path[1] ? path : "");
    return -faultfs_fault_for(seen, kind);
}

#define FAULT(path, kind)                  \
    do {                                   \
        int failed = fault(path, kind);    \
        if (failed) return failed;         \
    } while (0)

#define RESULT(call) ((call) == -1 ? -errno : 0)

/* What a caller makes belongs to it, not to this root daemon. */
static void own(const char* path) {
    const struct fuse_context* caller = fuse_get_context();
    if (fchownat(gBacking, rel(path), caller->uid, caller->gid, AT_SYMLINK_NOFOLLOW) == -1)
        perror("faultfs: chown");
}

static void* ffInit(struct fuse_conn_info* conn, struct fuse_config* cfg) {
    (void)conn;
    cfg->use_ino = 1;
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->kernel_cache = 0;
    return NULL;
}

static int ffGetattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
    FAULT(path, 's');
    if (fi) return RESULT(fstat((int)fi->fh, st));
    return RESULT(fstatat(gBacking, rel(path), st, AT_SYMLINK_NOFOLLOW));
}

static int ffAccess(const char* path, int mask) {
    FAULT(path, 's');
    return RESULT(faccessat(gBacking, rel(path), mask, 0));
}

static int ffReadlink(const char* path, char* buffer, size_t size) {
    FAULT(path, 's');
    ssize_t length = readlinkat(gBacking, rel(path), buffer, size - 1);
    if (length == -1) return -errno;
    buffer[length] = '\0';
    return 0;
}

static int ffOpendir(const char* path, struct fuse_file_info* fi) {
    FAULT(path, 'd');
    int fd = openat(gBacking, rel(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd == -1) return -errno;
    DIR* dir = fdopendir(fd);
    if (!dir) {
        int error = errno;
        close(fd);
        return -error;
    }
    fi->fh = (uint64_t)(uintptr_t)dir;
    return 0;
}

static int ffReaddir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t offset,
                     struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
    (void)offset;
    (void)flags;
    FAULT(path, 'd');
    DIR* dir = (DIR*)(uintptr_t)fi->fh;
    rewinddir(dir);
    errno = 0;
    for (struct dirent* entry; (entry = readdir(dir)) != NULL; errno = 0) {
        struct stat st;
        memset(&st, 0, sizeof(st));
        st.st_ino = entry->d_ino;
        st.st_mode = (mode_t)DTTOIF(entry->d_type);
        if (fill(buffer, entry->d_name, &st, 0, 0)) break;
    }
    return -errno;
}

static int ffReleasedir(const char* path, struct fuse_file_info* fi) {
    (void)path;
    closedir((DIR*)(uintptr_t)fi->fh);
    return 0;
}

static int ffMkdir(const char* path, mode_t mode) {
    FAULT(path, 'o');
    if (mkdirat(gBacking, rel(path), mode) == -1) return -errno;
    own(path);
    return 0;
}

static int ffMknod(const char* path, mode_t mode, dev_t device) {
    FAULT(path, 'o');
    if (mknodat(gBacking, rel(path), mode, device) == -1) return -errno;
    own(path);
    return 0;
}

static int ffSymlink(const char* target, const char* path) {
    FAULT(path, 'o');
    if (symlinkat(target, gBacking, rel(path)) == -1) return -errno;
    own(path);
    return 0;
}

static int ffUnlink(const char* path) { return RESULT(unlinkat(gBacking, rel(path), 0)); }

static int ffRmdir(const char* path) { return RESULT(unlinkat(gBacking, rel(path), AT_REMOVEDIR)); }

static int ffRename(const char* from, const char* to, unsigned int flags) {
    return RESULT(syscall(SYS_renameat2, gBacking, rel(from), gBacking, rel(to), flags));
}

static int ffLink(const char* from, const char* to) {
    return RESULT(linkat(gBacking, rel(from), gBacking, rel(to), 0));
}

static int ffChmod(const char* path, mode_t mode, struct fuse_file_info* fi) {
    if (fi) return RESULT(fchmod((int)fi->fh, mode));
    return RESULT(fchmodat(gBacking, rel(path), mode, 0));
}

static int ffChown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi) {
    if (fi) return RESULT(fchown((int)fi->fh, uid, gid));
    return RESULT(fchownat(gBacking, rel(path), uid, gid, AT_SYMLINK_NOFOLLOW));
}

static int ffTruncate(const char* path, off_t size, struct fuse_file_info* fi) {
    FAULT(path, 'w');
    if (fi) return RESULT(ftruncate((int)fi->fh, size));
    int fd = openat(gBacking, rel(path), O_WRONLY | O_CLOEXEC);
    if (fd == -1) return -errno;
    int result = RESULT(ftruncate(fd, size));
    close(fd);
    return result;
}

static int ffUtimens(const char* path, const struct timespec times[2], struct fuse_file_info* fi) {
    if (fi) return RESULT(futimens((int)fi->fh, times));
    return RESULT(utimensat(gBacking, rel(path), times, AT_SYMLINK_NOFOLLOW));
}

static int ffCreate(const char* path, mode_t mode, struct fuse_file_info* fi) {
    FAULT(path, 'o');
    int fd = openat(gBacking, rel(path), fi->flags | O_CLOEXEC, mode);
    if (fd == -1) return -errno;
    own(path);
    fi->fh = (uint64_t)fd;
    return 0;
}

static int ffOpen(const char* path, struct fuse_file_info* fi) {
    FAULT(path, 'o');
    int fd = openat(gBacking, rel(path), fi->flags | O_CLOEXEC);
    if (fd == -1) return -errno;
    fi->fh = (uint64_t)fd;
    return 0;
}

static int ffRead(const char* path, char* buffer, size_t size, off_t offset, struct fuse_file_info* fi) {
    FAULT(path, 'r');
    ssize_t done = pread((int)fi->fh, buffer, size, offset);
    return done == -1 ? -errno : (int)done;
}

static int ffWrite(const char* path, const char* buffer, size_t size, off_t offset, struct fuse_file_info* fi) {
    FAULT(path, 'w');
    ssize_t done = pwrite((int)fi->fh, buffer, size, offset);
    return done == -1 ? -errno : (int)done;
}

static int ffFallocate(const char* path, int mode, off_t offset, off_t length, struct fuse_file_info* fi) {
    FAULT(path, 'w');
    return RESULT(fallocate((int)fi->fh, mode, offset, length));
}

static int ffStatfs(const char* path, struct statvfs* out) {
    FAULT(path, 's');
    return RESULT(fstatvfs(gBacking, out));
}

static int ffRelease(const char* path, struct fuse_file_info* fi) {
    (void)path;
    close((int)fi->fh);
    return 0;
}

static int ffFsync(const char* path, int dataOnly, struct fuse_file_info* fi) {
    (void)path;
    return RESULT(dataOnly ? fdatasync((int)fi->fh) : fsync((int)fi->fh));
}

/* Extended attributes through a descriptor: the *at forms do not exist,
 * and /proc names the backing file without following a last symlink. */
static void procPath(const char* path, char* out, size_t size) {
    snprintf(out, size, "/proc/self/fd/%d/%s", gBacking, rel(path));
}

static int ffSetxattr(const char* path, const char* name, const char* value, size_t size, int flags) {
    FAULT(path, 'x');
    char full[PATH_MAX * 2];
    procPath(path, full, sizeof(full));
    return RESULT(lsetxattr(full, name, value, size, flags));
}

static int ffGetxattr(const char* path, const char* name, char* value, size_t size) {
    char full[PATH_MAX * 2];
    procPath(path, full, sizeof(full));
    ssize_t length = lgetxattr(full, name, value, size);
    return length == -1 ? -errno : (int)length;
}

static int ffListxattr(const char* path, char* list, size_t size) {
    char full[PATH_MAX * 2];
    procPath(path, full, sizeof(full));
    ssize_t length = llistxattr(full, list, size);
    return length == -1 ? -errno : (int)length;
}

static int ffRemovexattr(const char* path, const char* name) {
    char full[PATH_MAX * 2];
    procPath(path, full, sizeof(full));
    return RESULT(lremovexattr(full, name));
}

static const struct fuse_operations kOperations = {
    .init = ffInit,
    .getattr = ffGetattr,
    .access = ffAccess,
    .readlink = ffReadlink,
    .opendir = ffOpendir,
    .readdir = ffReaddir,
    .releasedir = ffReleasedir,
    .mkdir = ffMkdir,
    .mknod = ffMknod,
    .symlink = ffSymlink,
    .unlink = ffUnlink,
    .rmdir = ffRmdir,
    .rename = ffRename,
    .link = ffLink,
    .chmod = ffChmod,
    .chown = ffChown,
    .truncate = ffTruncate,
    .utimens = ffUtimens,
    .create = ffCreate,
    .open = ffOpen,
    .read = ffRead,
    .write = ffWrite,
    .fallocate = ffFallocate,
    .statfs = ffStatfs,
    .release = ffRelease,
    .fsync = ffFsync,
    .setxattr = ffSetxattr,
    .getxattr = ffGetxattr,
    .listxattr = ffListxattr,
    .removexattr = ffRemovexattr,
};

int main(int argc, char* argv[]) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s BACKING MOUNTPOINT [fuse options]\n", argv[0]);
        return 2;
    }
    gBacking = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (gBacking == -1 || !realpath(argv[2], gMount)) {
        perror("faultfs");
        return 2;
    }
    umask(0);
    /* The backing folder leaves the arguments; fuse takes the rest. */
    argv[1] = argv[0];
    return fuse_main(argc - 1, argv + 1, &kOperations, NULL);
}
