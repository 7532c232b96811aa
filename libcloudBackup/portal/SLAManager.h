#pragma once
// Which portal services the device's subscription covers, as the portal
// reported them at sign-in. Readable from any thread.
class SLAManager {
public:
    virtual bool isServiceEnabled(const char* name) = 0;
    virtual bool isBackupServiceEnabled() = 0;
    virtual bool isSyncServiceEnabled() = 0;

protected:
    ~SLAManager() = default;
};
