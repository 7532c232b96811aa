#pragma once
// The platform's file-system and installation services (PlatformFactory
// hands out the one instance). The fixed answers may be read from any
// thread; lock from the GUI thread.
#include <QObject>
#include <QString>
#include <QStringList>

class FsUtils : public QObject {
public:
    virtual QString getScriptExtension() = 0;
    virtual QString getScriptProgram() = 0;
    virtual QStringList getScriptProgramParam() = 0;
    virtual QString getAppPath() = 0;
    virtual QString getResPath() = 0;
    // True when this process now holds the per-user lock of that name; it
    // keeps it until the process ends.
    virtual bool lock(QString& name) = 0;
    // The folders a sync or include command has just changed.
    virtual void refreshShellPaths(QStringList paths) = 0;
    virtual bool openFileWithDefaultApp(const QString& path) = 0;
    // For a file extension with its leading dot.
    virtual QString getDefaultApp(const QString& extension) = 0;
};
