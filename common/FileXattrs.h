#pragma once
// Extended attributes of one item. Every call acts on the item itself and
// never follows a final symbolic link. Names are the platform's full names
// (see XattrNames); attributes the system keeps for itself (ACLs) are not
// listed. Stateless; any thread.
#include <sys/types.h>

#include <string>
#include <vector>

class FileXattrs {
public:
    static bool has_xattr(const char* path);
    // Names, each followed by a 0 byte, in the system's order; the total
    // length, 0 for none or no support, -1 on failure.
    static long get_xattr_names(const char* path, std::vector<char>& names);
    // The value's length (value filled) or -1.
    static long get_xattr_data(const char* path, const char* name, std::string& value,
                               bool quiet);
    // Reads into buffer of size bytes and sets size to the value's length;
    // a null buffer only measures (answers null).
    static char* get_xattr_data(const char* path, const char* name, char* buffer,
                                unsigned long& size);
    static int set_xattr(const char* path, const char* name, const char* value,
                         unsigned long size);
    static int remove_xattr(const char* path, const char* name);
    static int removeAll_xattr(const char* path);
};

// The platform's no-follow attribute calls; they answer the system's result.
ssize_t sys_lgetxattr(const char* path, const char* name, void* value, size_t size);
int sys_lsetxattr(const char* path, const char* name, const void* value, size_t size);
ssize_t sys_llistxattr(const char* path, char* list, size_t size);
int sys_lremovexattr(const char* path, const char* name);
