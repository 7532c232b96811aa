#pragma once
// Desktop links and revealing a file in the file manager. GUI thread only.
#include <QObject>
#include <QString>

class DesktopController : public QObject {
public:
    virtual bool AddToDesktop(const QString& path, const QString& name) = 0;
    virtual bool UpdateDesktop(const QString& path, const QString& oldName, const QString& newName) = 0;
    virtual bool RemoveFromDesktop(const QString& name) = 0;
    // Returns at once; the file manager shows the file when it can.
    virtual void showInGraphicalShell(const QString& path) = 0;
};
