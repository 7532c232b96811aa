#pragma once
// What a support report holds: (path, name in the archive) pairs of regular
// files, found as root in folders that users own. The walks never pass a
// symbolic link, at any depth: each folder is opened below its parent's
// descriptor with O_NOFOLLOW and entries are judged by lstat. Any thread.
#include <string>
#include <utility>
#include <vector>

typedef std::vector<std::pair<std::string, std::string>> ReportFileList;

// Appends every regular file below folder as (path, prefix + its path below
// folder, which begins with "/"); with a user the prefix becomes "Users/" +
// user + "/" + prefix. Throws an Exception when a folder cannot be walked;
// pairs appended before stay. Below (relative, without leading "/") is
// walked from folder without following links; folder itself is trusted.
void ListFiles(const std::string& folder, ReportFileList& list, const std::string& user, const std::string& prefix,
               const std::string& below = std::string());

// The directories directly inside root in listing order, or only the one
// named by multiUserName's last component when it is not empty. Throws an
// Exception when root cannot be listed; homes found before stay in homes.
void collectUserHomes(const std::string& root, const std::string& multiUserName, std::vector<std::string>& homes);
