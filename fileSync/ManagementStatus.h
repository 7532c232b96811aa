#pragma once
// Whether the device's portal connection is up; the sync engine implements
// it for the management module. Any thread.
class ManagementStatus {
public:
    virtual ~ManagementStatus() = default;
    virtual bool isConnected() = 0;
};
