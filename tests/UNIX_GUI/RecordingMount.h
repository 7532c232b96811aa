#pragma once
// A mount controller that records what it is asked and answers isMounted
// from the test's flag.
#include "UNIX_GUI/tray/MountDriveController.h"

#include <string>
#include <vector>

struct MountCalls {
    std::vector<std::string> calls;
    bool mounted = false;
};

class RecordingMount : public MountDriveController {
public:
    explicit RecordingMount(MountCalls* calls) : m_calls(calls) {}
    void enableMount(const QString& device, const QString& user, const QString& password) override {
        m_calls->calls.push_back(("enable " + device + " " + user + " " + password).toStdString());
    }
    void disableMount() override { m_calls->calls.push_back("disable"); }
    bool isMounted() override { return m_calls->mounted; }
    bool getMountDrive(QString&) override { return false; }

private:
    MountCalls* m_calls;
};
