#pragma once
// A synced folder as its log records name it. A plain value.
#include <string>

struct SyncFolderLabel {
    long long id = 0;
    std::string name;
    std::string owner;
};
