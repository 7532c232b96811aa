#pragma once
// A file's place in a synced folder as the sync cache stores it: its name
// and the folder path that holds it (empty at the top). A plain value.
#include <string>

struct FileFullName {
    std::string name;
    std::string path;
};
