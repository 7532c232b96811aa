#pragma once
// One chunk a download asks the portal for and where it goes in the file.
// A chunk of a map file is named by its identifier; a block kept outside
// any map by its key text, which is no identifier to check the bytes by.
// Borrows the folder for the call that takes it.
#include <string>

class CloudFolder;

struct ChunkToFetch {
    CloudFolder* folder = nullptr;
    std::string idOrKey;
    bool byKey = false;
    long long position = 0;
};
