#pragma once
// Makes the desktop know the file-manager extension before the server
// starts: registering the extension program and enabling it. Where the
// desktop finds extensions by itself both are empty. GUI thread; failures
// are logged, never thrown.
#include <QString>

class IShellExtRegistrar {
public:
    virtual ~IShellExtRegistrar() = default;
    // extensionPath: the extension program in the agent's "bin" folder.
    virtual void registerShellExtension(const QString& extensionPath) = 0;
    virtual void enableShellExtension() = 0;
};
