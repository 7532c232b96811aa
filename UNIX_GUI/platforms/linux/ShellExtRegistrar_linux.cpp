/*
 * Meets the registrar interface with two calls that register nothing and only leave a debug line
 * in the log.
 */
#include "UNIX_GUI/platforms/linux/ShellExtRegistrarLinux.h"

#include "UNIX_GUI/tray/GuiLogger.h"

void ShellExtRegistrarLinux::registerShellExtension(const QString& extensionPath) {
    TRAY_LOG(LogPriorityDebug, "No file-manager extension to register for " + extensionPath);
}

void ShellExtRegistrarLinux::enableShellExtension() {
    TRAY_LOG(LogPriorityDebug, "No file-manager extension to enable");
}
