#pragma once
// "update" of DevSoftwareUpdates: asks the portal, over the management
// connection, to push a software update to this device. The portal's answer
// is not awaited; the command always answers null and traces problems.
// Main thread; the management module (may be absent) outlives the command.
#include "db/CommandListener.h"

class ManagementModule;

class FirmwareUpdateNow : public CommandListener {
public:
    void setManagement(ManagementModule* management) { mManagement = management; }

    DataSet execute(const std::string& className, const std::string& command, const std::string& path,
                    DataSet* params, NASSession* session) override;

private:
    ManagementModule* mManagement = nullptr;
};
