#pragma once
// Keeps a network-share connection to a NAS server. GUI thread only.
#include <QObject>
#include <QString>

class CifsController : public QObject {
    Q_OBJECT
public:
    virtual void deleteConn(const QString& device) = 0;
    // Negative on failure.
    virtual int addConnection(const QString& device, const QString& share, const QString& user,
                              const QString& password) = 0;
    virtual bool needCifsConn() = 0;
};
