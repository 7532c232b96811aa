#pragma once
// Installation values from the paths table, scripts run by "sh", the
// instance lock a QLockFile in the user's runtime folder (private to the
// user; a lock whose holder died is taken over), files opened by the
// desktop's URL handler.
#include "UNIX_GUI/tray/FsUtils.h"

#include <QLockFile>
#include <map>
#include <memory>

class FsUtilsLinux : public FsUtils {
public:
    QString getScriptExtension() override { return QStringLiteral(".sh"); }
    QString getScriptProgram() override { return QStringLiteral("sh"); }
    QStringList getScriptProgramParam() override { return QStringList(); }
    QString getAppPath() override;
    QString getResPath() override { return getAppPath() + "/res"; }
    bool lock(QString& name) override;
    void refreshShellPaths(QStringList) override {}
    bool openFileWithDefaultApp(const QString& path) override;
    QString getDefaultApp(const QString&) override { return QString(); }

private:
    std::map<QString, std::unique_ptr<QLockFile>> m_locks;
};
