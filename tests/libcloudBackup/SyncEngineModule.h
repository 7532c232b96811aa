#pragma once
// The cloud backup module that owns the sync engine in tests of the engine
// against the test portal; it attaches no backup folder of its own.
#include "libcloudBackup/backup/SyncModule.h"
#include "libcloudBackup/syncEngine/CloudSync.h"
#include "tests/libcloudBackup/ModuleEncryptFactory.h"

namespace portallinktest {

class EngineModule : public SyncModule {
public:
    EngineModule(DB* db, ManagementModule* mgmt)
        : SyncModule(db, mgmt, nullptr, nullptr, nullptr, nullptr, nullptr, "db.xml", &gModuleEncryptFactory, "/tmp",
                     "/config/cloudbackup", "/config/template", false, "CloudBackupStatus", nullptr, nullptr) {}
    CloudSync& engine() { return *mCloudSync; }
    int attachFolder() override { return 0; }
};

}  // namespace portallinktest
