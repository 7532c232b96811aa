#pragma once
// Ends the tray program quietly (exit status 0, after the current pass)
// when the agent reports a version other than the program's own, so that
// an upgrade starts the matching tray. GUI thread.
#include "UNIX_GUI/tray/MainThreadTask.h"

class serviceControler;

class ExitAppPoint : public MainThreadTask {
public:
    explicit ExitAppPoint(serviceControler* controller) : m_controller(controller) {}
    bool run() override;
    void verifyServiceVer();

private:
    serviceControler* m_controller;
};
