#pragma once
// No desktop links on this platform (the sidebar favourite is the one
// shortcut); a file is revealed through the desktop's file manager service
// (org.freedesktop.FileManager1.ShowItems on the session bus), else its
// folder is opened by the desktop's URL handler. Nothing waits for the
// file manager.
#include "UNIX_GUI/tray/DesktopController.h"

class DesktopControllerLinux : public DesktopController {
public:
    bool AddToDesktop(const QString&, const QString&) override { return true; }
    bool UpdateDesktop(const QString&, const QString&, const QString&) override { return true; }
    bool RemoveFromDesktop(const QString&) override { return true; }
    void showInGraphicalShell(const QString& path) override;
};
