#pragma once
// Turns a synced folder's identifier into the name the event log shows; the
// sync engine implements it for its progress records. Any thread.
#include <string>

class FolderIdentifier {
public:
    virtual std::string getFolderName(long long folderId) = 0;

protected:
    ~FolderIdentifier() = default;
};
