#pragma once
// The file a portal transaction is for, as its start names it: the path and
// name in the folder, the attribute text and both version stamps.
#include "fileSync/FileGuid.h"

#include <string>

class CloudFile;

struct TransactionFile {
    std::string path;
    std::string name;
    std::string attributes;
    FileGuidGvsn guidGvsn;

    static TransactionFile of(const CloudFile& file);
};
