#pragma once
// The cloud backup module that owns the sync engine in tests of the engine
// against the test portal; it attaches no backup folder of its own.
#include "libcloudBackup/backup/SyncModule.h"
#include "libcloudBackup/portal/ManagementModule.h"
#include "libcloudBackup/syncEngine/CloudSync.h"
#include "tests/libcloudBackup/ModuleEncryptFactory.h"

#include <memory>
#include <string>

namespace portallinktest {

class EngineModule : public SyncModule {
public:
    EngineModule(DB* db, ManagementModule* mgmt)
        : SyncModule(SyncModuleCollaborators{db, mgmt, &gModuleEncryptFactory}, nullptr,
                     SyncModuleSettings{"db.xml", "/tmp", false}) {}
    // The module always makes its engine with makeCloudSync.
    CloudSync& engine() { return dynamic_cast<CloudSync&>(*mCloudSync); }
    int attachFolder() override { return 0; }
};

// The device's management module, trusting the test portal's authority;
// each suite signs in as a device of its own MAC address.
inline std::unique_ptr<ManagementModule> makeDeviceManagement(DB* db, IPHelper* ip, const char* mac,
                                                              const std::string& caFile) {
    auto management = std::make_unique<ManagementModule>(
        ManagementModuleCollaborators{db, ip}, DeviceIdentity{"Workstation Agent", mac, "device-id", "Test OS", false},
        "/config/cloudbackup", 0, true);
    management->getSSLCtx()->loadTrustedCAs(caFile.c_str());
    return management;
}

}  // namespace portallinktest
