#pragma once
// The disk-level (bare-metal) backup service: in use unless its task state is unknown
// or not available, suspended with the agent. GUI thread only.
#include "UNIX_GUI/tray/ServiceStatus.h"

class DiskLevelBackupStatus : public ServiceStatus {
    Q_OBJECT
public:
    void update(serviceControler* model) override;
};
