#pragma once
// The sync root a device gets when none is configured, so that a cloud
// folder started from any client has a place on this computer's disk.
// Stateless; any thread.
#include <string>

class DefaultSyncRoot {
public:
    // For the session user: "/Users/" + user + "/Cumulo" with a per-user data
    // root (userRoot not empty); else the paths table's sync root when one is
    // set; else the user's home (an existing folder) + "/Cumulo". Empty when
    // there is no session user or no home for it: nothing is to be written.
    static std::string forSessionUser(const std::string& userRoot, const std::string& user);

    // The platform's home folder of user; false when the user has none.
    static bool homeOf(const std::string& user, std::string& home);
};
