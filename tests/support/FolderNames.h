#pragma once
// What a folder holds, for tests that check no file was left or taken.
#include <dirent.h>

#include <set>
#include <string>

// The names in folder, "." and ".." left out; empty when it cannot be read.
inline std::set<std::string> namesIn(const std::string& folder) {
    std::set<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return names;
    while (const dirent* entry = ::readdir(dir))
        if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") names.insert(entry->d_name);
    ::closedir(dir);
    return names;
}
