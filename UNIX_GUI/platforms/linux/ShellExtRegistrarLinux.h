#pragma once
// No file-manager plug-in ships on this platform: clients find the server
// through the port file alone, so there is nothing to register.
#include "UNIX_GUI/shellExt/IShellExtRegistrar.h"

class ShellExtRegistrarLinux : public IShellExtRegistrar {
public:
    void registerShellExtension(const QString& extensionPath) override;
    void enableShellExtension() override;
};
