#pragma once
// Look-ups in the system's user and group databases. Each answers 0 for
// success and 1 for failure. All but ZVGroupNameToGIDIgnoreCase use the
// reentrant calls and may run on any thread; that one walks the shared group
// database and is serialised internally.
#include <cstdint>
#include <string>
#include <vector>

struct posix_credentials_cxx {
    uint32_t uid = 0;
    uint32_t gid = 0;
    std::vector<uint32_t> groups;
};

// Plain form for process creation; groups borrows the vector of the
// posix_credentials_cxx it was made from.
struct posix_credentials {
    uint32_t uid;
    uint32_t gid;
    int32_t ngroups;
    uint32_t* groups;
};

int ZVGetCredsByName(const char* userName, posix_credentials_cxx& creds);
int ZVGetCredsByUID(unsigned uid, posix_credentials_cxx& creds, std::string& userName);
void ZVPosixCredentialsCXXtoC(posix_credentials_cxx& in, posix_credentials& out);
// True when gid is the account's primary group or one of its others.
bool ZVCredsInGroup(const posix_credentials_cxx& creds, unsigned gid);
int ZVUserNameToUID(const char* userName, unsigned* uid);
int ZVGroupNameToGID(const char* groupName, unsigned* gid);
int ZVGroupNameToGIDIgnoreCase(const char* groupName, unsigned* gid);
