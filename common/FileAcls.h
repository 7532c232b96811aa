#pragma once
// Access-control lists of one item, moved as bytes in the system's external
// form so they can travel inside the attribute blob. The agent's "extended"
// ACL kind is the platform's full ACL of the item; the "default" kind always
// reads as no ACL. Symbolic links never carry ACLs. Stateless; any thread.
#include <sys/acl.h>

class FileAcls {
public:
    static constexpr acl_type_t TYPE_DEFAULT = 1;
    static constexpr acl_type_t TYPE_EXTENDED = 0x100;

    // Size of the external form; 0 for none, unreadable, or TYPE_DEFAULT.
    static long get_acls_len(const char* path, acl_type_t type);
    // Writes the external form into buffer (room length) and sets length to
    // the bytes written; null when there is nothing to copy or it fails.
    static char* get_acl(const char* path, char* buffer, unsigned long& length,
                         acl_type_t type);
    // Applies bytes made by get_acl; -1 when they are not an ACL.
    static int set_acl(const char* path, char* bytes, unsigned long length, acl_type_t type);
};

// Straight to the system's calls (they follow links; callers check first).
acl_t sys_acl_get_file(const char* path, acl_type_t type);
int sys_acl_set_file(const char* path, acl_type_t type, acl_t acl);
