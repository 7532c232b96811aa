#pragma once
// Mounts the cloud file share for the signed-in user. GUI thread only.
#include <QObject>
#include <QString>

class MountDriveController : public QObject {
    Q_OBJECT
public:
    virtual void enableMount(const QString& device, const QString& user, const QString& password) = 0;
    virtual void disableMount() = 0;
    virtual bool isMounted() = 0;
    // Fills path and answers true while mounted; else leaves path alone.
    virtual bool getMountDrive(QString& path) = 0;
};
