#pragma once
// Where the sync engine reports the files that downloads added (kind 2),
// updated (1) or deleted (0) in the synced folders, for the local clients.
// Called from the engine's download threads.
#include "libmodules/LogEnums.h"

#include <string>

class FileChangeEventSenderIface {
public:
    virtual ~FileChangeEventSenderIface() = default;
    virtual void updateEvent(const std::string& path, const std::string& name, E_BackupFileStatus kind) = 0;
};
