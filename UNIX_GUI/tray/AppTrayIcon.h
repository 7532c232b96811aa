#pragma once
// The tray mode's application: one tray program per user, started once the
// desktop offers a system tray, ended by SIGTERM or SIGQUIT (status 0), by
// the version check, or not at all before the event loop (status 1).
// GUI thread.
#include "UNIX_GUI/tray/AppGeneral.h"

#include <memory>

class GuiController;
class OsSignalHandler;

class AppTrayIcon : public AppGeneral {
    Q_OBJECT
public:
    AppTrayIcon(int& argc, char** argv);
    // The controller first, then the signal handler, then the application.
    ~AppTrayIcon() override;

    bool doBeforeExec() override;

private:
    std::unique_ptr<GuiController> m_controller;
    std::unique_ptr<OsSignalHandler> m_signalHandler;
};
