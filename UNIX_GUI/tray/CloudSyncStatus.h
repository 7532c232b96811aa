#pragma once
// The cloud-sync service: in use on a portal device with a sync mode,
// suspended when that mode is "disabled"; its status text, second line and
// result come from the report's sync status id, with words from the
// translation context "CloudSyncStatus". cloudSyncStatusChanged is emitted
// when sync becomes suspended and when it works again. GUI thread only.
#include "UNIX_GUI/tray/ServiceStatus.h"

class CloudSyncStatus : public ServiceStatus {
    Q_OBJECT
public:
    void update(serviceControler* model) override;

    bool m_suspendNotified = false;

signals:
    void cloudSyncStatusChanged();
};
