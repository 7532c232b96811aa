#pragma once
// The user's backup scripts run as the agent's user (root in production), so
// only a script nobody else could have changed is run: the folder and the
// file must be owned by the agent's effective user, writable by neither group
// nor others, and neither may be a symbolic link. The script is opened once
// and run from that descriptor ("/bin/sh /dev/fd/N"), so it cannot be swapped
// between the check and the run. Any thread; no state.
#include "common/ScopedFd.h"

#include <string>

class TrustedScriptFile {
public:
    // The script folder/name opened for reading after the checks; a missing
    // or empty one is first written as a script that exits with 0 (0740,
    // root:root when the agent is root). Invalid descriptor and why set when
    // it is not trusted or cannot be opened.
    static ScopedFd open(const std::string& folder, const std::string& name, std::string& why);
    // folder/name created or emptied for the script's output, 0600, never
    // through a symbolic link; invalid when it cannot be opened.
    static ScopedFd openLog(const std::string& folder, const std::string& name);
    // Hex SHA-256 of everything the descriptor holds (read from offset 0).
    static std::string sha256(int fd);
};
