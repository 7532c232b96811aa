#pragma once
// Told by the uploader about a file the portal reports locked (1008), so
// that the sync engine retries it later. Called from the upload threads.
#include <string>

class FileLockedHandler {
public:
    virtual ~FileLockedHandler() = default;
    // cloudPath: folder path, "/" and name, or the name alone at the top.
    virtual void registerLockedFile(long long folderId, const std::string& cloudPath) = 0;
};
