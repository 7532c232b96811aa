#pragma once
// What a support report holds: regular files found as root in folders that
// users own. The walks never pass a symbolic link, at any depth: each folder
// is opened below its parent's descriptor with O_NOFOLLOW and entries are
// judged by lstat. The files are read later by path, so each keeps the
// identity the walk saw, and a reader takes only that very file. Any thread.
#include <sys/types.h>

#include <string>
#include <vector>

struct ReportFile {
    std::string path;
    std::string name;  // in the archive
    // Where the walk found it; 0 and 0 for a file no user can swap.
    dev_t dev = 0;
    ino_t inode = 0;
};
typedef std::vector<ReportFile> ReportFileList;

// Appends every regular file below folder, named prefix + its path below
// folder (which begins with "/"); with a user the prefix becomes "Users/" +
// user + "/" + prefix. Throws an Exception when a folder cannot be walked;
// pairs appended before stay. Below (relative, without leading "/") is
// walked from folder without following links; folder itself is trusted.
void ListFiles(const std::string& folder, ReportFileList& list, const std::string& user, const std::string& prefix,
               const std::string& below = std::string());

// The directories directly inside root in listing order, or only the one
// named by multiUserName's last component when it is not empty. Throws an
// Exception when root cannot be listed; homes found before stay in homes.
void collectUserHomes(const std::string& root, const std::string& multiUserName, std::vector<std::string>& homes);
