/*
 * Gathers file changes with two one-shot timers: each event restarts the delay timer, so a burst
 * keeps postponing the message, while a running timeout timer is left alone and sets the limit.
 * Both end in triggerFileChangeEvent, which shows and discards the record or waits again.
 */
#include "UNIX_GUI/windows/NotificationManagerAggregating.h"

#include "UNIX_GUI/tray/serviceControler.h"

namespace {
const int kInternalSyncing = 17;
}  // namespace

NotificationManagerAggregating::NotificationManagerAggregating(serviceControler* controller, WYXTrayIcon* trayIcon)
    : NotificationManager(controller, trayIcon) {
    m_delayTimer.setSingleShot(true);
    m_timeoutTimer.setSingleShot(true);
    connect(&m_delayTimer, &QTimer::timeout, this, &NotificationManagerAggregating::triggerFileChangeEvent);
    connect(&m_timeoutTimer, &QTimer::timeout, this, &NotificationManagerAggregating::triggerFileChangeEvent);
}

int NotificationManagerAggregating::setting(const char* name) const {
    return m_controller->getParam(name, false).toInt();
}

bool NotificationManagerAggregating::syncRunning() const {
    return setting("CloudSyncServiceStatusInternal") == kInternalSyncing ||
           m_controller->getParam("CloudSyncServiceStatusId", false) == QLatin1String("Syncing");
}

void NotificationManagerAggregating::setArgument(std::unique_ptr<NotificationArgument> event) {
    const int delay = setting("delayNotifyOnSync");
    m_timeoutSeconds = setting("timeoutNotifyOnSync");
    if (m_fileChange)
        m_fileChange->add(event.get());
    else
        m_fileChange = std::move(event);
    m_delayTimer.start(delay * 1000);
    // With a timeout of 60 and 10 seconds elapsed, 50 remain.
    const int remaining = m_timeoutSeconds - m_fileChange->m_secondsElapsed;
    if (remaining > 0) {
        if (!m_timeoutTimer.isActive()) m_timeoutTimer.start(remaining * 1000);
        return;
    }
    // Stopped first, because with this timer active triggerFileChangeEvent would put the message
    // off again while sync runs.
    m_timeoutTimer.stop();
    triggerFileChangeEvent();
}

void NotificationManagerAggregating::triggerFileChangeEvent() {
    m_delayTimer.stop();
    if (!m_fileChange) {
        m_timeoutTimer.stop();
        return;
    }
    // When the timeout timer itself fires it is no longer active, so the summary goes out even
    // during sync.
    if (syncRunning() && m_timeoutTimer.isActive()) {
        m_delayTimer.start(setting("delayNotifyOnSync") * 1000);
        return;
    }
    if (m_fileChange->changes() != 0) processNotification(NotificationDispatcher::notifyFileChange, false);
    // Dropped only now, since showing reads the record.
    m_fileChange.reset();
}
