#pragma once
// The file-level backup service: in use unless its task state is unknown
// or not available, suspended with the agent. GUI thread only.
#include "UNIX_GUI/tray/ServiceStatus.h"

class FileLevelBackupStatus : public ServiceStatus {
    Q_OBJECT
public:
    void update(serviceControler* model) override;
};
