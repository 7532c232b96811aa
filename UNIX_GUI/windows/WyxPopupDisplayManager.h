#pragma once
// Between a notification manager and its notifier: passes messages
// straight through and, for the download-progress popup of on-demand
// downloads, asks the agent for the progress once a second until the
// notifier reports the popup closed or the user cancels. GUI thread only;
// borrows the notifier and the state model.
#include "UNIX_GUI/tray/DeleteLater.h"
#include "UNIX_GUI/tray/OsNotifications.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <cstdint>

class serviceControler;

class WyxPopupDisplayManager : public QObject {
    Q_OBJECT
public:
    WyxPopupDisplayManager(OsNotifications* osNotifications, serviceControler* controller);

    void show(const QString& title, const QString& text, OsNotifications::Status status,
              OsNotifications::RunningMode mode, bool firstShow, OsNotifications::popupType type, QString extra);
    bool polling() const { return m_pollTimer->isActive(); }

public slots:
    void onTimeOutPolling();
    void updateDownloadProgressResponse(bool success, QString fileName, int numberOfFiles, int64_t totalFilesSize,
                                        int64_t totalTransferredSize);
    void onPopupClosed();
    void onCancelRequired();

private:
    void stopPolling();

    OsNotifications* m_osNotifications;
    serviceControler* m_controller;
    LaterPtr<QTimer> m_pollTimer;
};
