#pragma once
// The manager of file-change summaries: events are merged into one pending
// summary, which is shown when sync is not running (looked at every
// "delayNotifyOnSync" seconds) or at the latest "timeoutNotifyOnSync"
// seconds after the events began.
// GUI thread only.
#include "UNIX_GUI/windows/NotificationManager.h"

#include <QTimer>

class NotificationManagerAggregating : public NotificationManager {
    Q_OBJECT
public:
    NotificationManagerAggregating(serviceControler* controller, WYXTrayIcon* trayIcon);

    using NotificationManager::setArgument;
    // Merges the event into the pending summary and times its showing.
    void setArgument(std::unique_ptr<NotificationArgument> event) override;

public slots:
    void triggerFileChangeEvent();

private:
    int setting(const char* name) const;
    bool syncRunning() const;

    QTimer m_delayTimer;
    QTimer m_timeoutTimer;
    int m_timeoutSeconds = 0;
};
