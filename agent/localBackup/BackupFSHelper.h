#pragma once
// The logical file system of backup roots, as the modules outside the local
// backup engine use it: resolving a path variable such as "$PRIMARYUSER" or
// "$HOME" into folders. The local backup engine implements it.
// Main thread only.
#include <string>
#include <vector>

class BackupFSHelper {
public:
    virtual ~BackupFSHelper() = default;
    // Appends the folders that variable names for user to out; false when
    // it does not resolve.
    virtual bool resolveEnvVariable(const std::string& variable, std::vector<std::string>& out,
                                    const std::string& user) = 0;
};
