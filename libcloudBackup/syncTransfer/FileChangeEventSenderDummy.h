#pragma once
// The sender where no local client is told about file changes (an engine
// outside the agent).
#include "libcloudBackup/syncTransfer/FileChangeEventSenderIface.h"

class FileChangeEventSenderDummy : public FileChangeEventSenderIface {
public:
    void updateEvent(const std::string&, const std::string&, E_BackupFileStatus) override {}
};
