#pragma once
// One change a folder's change listener saw, as it reports it to the
// engine: the item's place (folder path, name and full path on disk), its
// identity when the event came, what happened to it and how the event
// pairs with others. A plain value.
#include "common/FileUniqueId.h"
#include "libcloudBackup/syncTransfer/eFileChangeAction.h"

#include <string>

struct FileChangeEvent {
    std::string path;
    std::string name;
    std::string fullPath;
    FileUniqueId uniqueId;
    eFileChangeAction action = eFileChange_added;
    long long eventNumber = 0;
    bool isFolder = false;
    // Equal on the two halves of one move (0: none).
    long long pairingKey = 0;
    // The item was whole when its event came (a file closed after writing,
    // an item moved in, a folder), so its change need not wait out the
    // settle delay.
    bool complete = false;
};
