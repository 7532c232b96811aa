/*
 * Maps the attribute wrappers one to one onto Linux's l-calls, leaving errno as they set it.
 */
#include <sys/xattr.h>

#include "common/FileXattrs.h"

ssize_t sys_lgetxattr(const char* path, const char* name, void* value, size_t size) {
    return lgetxattr(path, name, value, size);
}

int sys_lsetxattr(const char* path, const char* name, const void* value, size_t size) {
    // Flags 0 creates the attribute or replaces an existing one.
    return lsetxattr(path, name, value, size, 0);
}

ssize_t sys_llistxattr(const char* path, char* list, size_t size) {
    return llistxattr(path, list, size);
}

int sys_lremovexattr(const char* path, const char* name) { return lremovexattr(path, name); }
