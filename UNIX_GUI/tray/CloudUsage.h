#pragma once
// The cloud-usage singleton: keeps the controller through which it sends
// its generic requests (the last state model made). The controller is
// borrowed; its owner clears it before the controller goes. GUI thread.
#include "UNIX_GUI/tray/PlatformServiceController.h"

class CloudUsage {
public:
    static CloudUsage* GetInstance();
    void setPlatformServiceController(PlatformServiceController* controller) { m_controller = controller; }
    PlatformServiceController* platformServiceController() const { return m_controller; }

private:
    CloudUsage() = default;
    PlatformServiceController* m_controller = nullptr;
};
