/*
 * Turns the controller's states, parameters and suspension flags into notification ids and hands
 * them to the handler in list order. Some ids are given whatever the window does, while those for
 * suspensions, task starts and task ends are held back while it is active. Task starts and ends
 * are found by comparing previousState with currentState. A files backup that went by between two
 * updates is found by its start time instead, which is remembered from call to call.
 */
#include "UNIX_GUI/windows/NotificationDispatcher.h"

#include "UNIX_GUI/tray/serviceControler.h"

#include <QDateTime>

namespace {

using Id = NotificationDispatcher::NotificationId;

// The ids one task's end gives, by how it ended.
struct TerminationIds {
    // The three termination functions fill these by position. All have the same type, so the
    // compiler would not notice a changed order.
    Id notConnected;
    Id failed;
    Id stopped;
    Id warnings;
    Id idle;
    Id other;
};

// A lost connection outweighs the status, so even "failed" gives notConnected then. The words are
// compared case-sensitively, and an empty or unknown one gives other.
Id terminationId(const TerminationIds& ids, const QString& status, bool notConnected) {
    if (notConnected) return ids.notConnected;
    // Besides the local tasks' words, the cloud backup's result codes.
    if (status == QLatin1String("failed") || status == QLatin1String("PermanentError") ||
        status == QLatin1String("TransientError") || status == QLatin1String("failure") ||
        status == QLatin1String("partial"))
        return ids.failed;
    if (status == QLatin1String("stopped")) return ids.stopped;
    if (status == QLatin1String("completed with warnings") || status == QLatin1String("Warning") ||
        status == QLatin1String("warning"))
        return ids.warnings;
    if (status == QLatin1String("idle")) return ids.idle;
    return ids.other;
}

bool isNotConnected(serviceControler::WYXStat state) {
    switch (state) {
        case serviceControler::wyxStatServiceNotReady:
        case serviceControler::wyxStatDisconnected:
        case serviceControler::wyxStatNotAttached:
        case serviceControler::wyxStatCredentials:
        case serviceControler::wyxStatIdetifyingServer:
        case serviceControler::wyxStatWebSsoActivation:
        case serviceControler::wyxStatDisconnectedAuthenticationRequired:
            return true;
        default:
            return false;
    }
}

// True only on the change into suspension, so a lasting suspension is not announced again.
bool newlySuspended(const ServiceStatus& status) { return status.m_suspended && !status.m_wasSuspended; }

}  // namespace

NotificationDispatcher::NotificationDispatcher(serviceControler* controller) : m_controller(controller) {}

void NotificationDispatcher::update(serviceControler&, bool windowActive) {
    notifyAll(calcNotifications(windowActive));
}

void NotificationDispatcher::notifyAll(const QList<NotificationId>& ids) {
    // Without a handler the ids are dropped, not kept for later, although working them out has
    // already moved the remembered run start on.
    if (!m_handler) return;
    for (NotificationId id : ids) m_handler->notify(id);
}

QList<NotificationDispatcher::NotificationId> NotificationDispatcher::calcNotifications(bool windowActive) {
    serviceControler& model = *m_controller;
    const QString filesBackupStatus = model.getParam("taskStatus", false);
    const QString diskBackupStatus = model.getParam("BMtaskStatus", false);
    QString restoreStatus = model.getParam("RestoreTaskStatus", false);
    // The history's result code stands in only when the restore task itself gives no status.
    if (restoreStatus.isEmpty()) restoreStatus = model.getParam("restoreHistoryRc", false);
    const bool notConnected = isNotConnected(model.currentState);

    QList<NotificationId> ids;
    if (model.currentState == serviceControler::wyxStatReplacementActivating) ids << notifyIncompleteConfiguration;
    if (model.getParam("upgradeStatus", false) == QLatin1String("Install")) ids << notifySoftwareUpdate;
    const bool backupOffered = model.fileLevelStatus->m_enabled || model.diskLevelStatus->m_enabled;
    // Each call gives exactly one of these two ids. Installed 10 days ago with the last good
    // backup 2 days old gives notifyNoBackupCleared; at 3 days it becomes notifyNoBackup.
    if (backupOffered && model.daysSinceInstallation() >= 3 && model.daysSinceLastGoodBackup() >= 3)
        ids << notifyNoBackup;
    else
        ids << notifyNoBackupCleared;
    // Called even while the window is active, because it also moves the remembered start on.
    // Otherwise a run that ended behind an open window would be announced once the window became
    // inactive.
    const bool unseenEnd = unseenFilesBackupEnded();
    if (!windowActive) {
        const NotificationId id =
            calcInvokedByOtherUserNotificationId(restoreStatus, notConnected, diskBackupStatus, filesBackupStatus);
        if (id != notifyNone) ids << id;
        if (unseenEnd) ids << calcFlbBackupTerminationNotificationId(filesBackupStatus, notConnected);
    }
    // Not bound to the window. A drop from connected to a not connected state gets its id here,
    // since the state comparison gives none for it.
    if (newlySuspended(*model.cloudSyncStatus) ||
        (notConnected && model.previousState == serviceControler::wyxStatConnected))
        ids << notifyFileChange;
    return ids;
}

bool NotificationDispatcher::unseenFilesBackupEnded() {
    // Zero means not yet set: watching begins with the first call.
    if (m_watchingSince == 0) m_watchingSince = QDateTime::currentSecsSinceEpoch();
    const QString start = m_controller->getParam("taskStartSeconds", false);
    // The first start time seen serves only as a baseline. With watching since 1000 and "900"
    // remembered, "1200" counts as a new run but "950" does not. Text that is no number converts
    // to 0 and is ruled out the same way.
    const bool changed = !m_lastRunStart.isEmpty() && !start.isEmpty() && start != m_lastRunStart &&
                         start.toLongLong() >= m_watchingSince;
    // An empty value leaves the last known start in place, so a passing gap does not make the same
    // run look new.
    if (!start.isEmpty()) m_lastRunStart = start;
    // A run seen running ends through the change of state.
    return changed && m_controller->previousState != serviceControler::wyxStatFlbBackupInProgress &&
           m_controller->currentState != serviceControler::wyxStatFlbBackupInProgress;
}

NotificationDispatcher::NotificationId NotificationDispatcher::calcInvokedByOtherUserNotificationId(
    const QString& restoreStatus, bool notConnected, const QString& diskBackupStatus,
    const QString& filesBackupStatus) {
    // Suspensions are checked before the state comparison, as they can come without a change of
    // state. Files backup goes first if both are newly suspended.
    if (newlySuspended(*m_controller->fileLevelStatus)) return notifyBackupSuspended;
    if (newlySuspended(*m_controller->cloudSyncStatus)) return notifySyncSuspended;
    // Without this, each update during a running task would announce its start again.
    if (m_controller->previousState == m_controller->currentState) return notifyNone;
    // The status strings are passed in a different order from this function's own, and a swap
    // would still compile.
    return calcWyxStatChangedNotificationId(filesBackupStatus, notConnected, restoreStatus, diskBackupStatus);
}

NotificationDispatcher::NotificationId NotificationDispatcher::calcWyxStatChangedNotificationId(
    const QString& filesBackupStatus, bool notConnected, const QString& restoreStatus,
    const QString& diskBackupStatus) {
    // A start takes precedence over an end: going straight from a disk backup to a restore gives
    // only notifyRestoreStarted.
    switch (m_controller->currentState) {
        case serviceControler::wyxStatFlbBackupInProgress:
            return notifyFilesBackupStarted;
        case serviceControler::wyxStatDlbBackupInProgress:
            return notifyDiskBackupStarted;
        case serviceControler::wyxStatRestoreInProgress:
            return notifyRestoreStarted;
        default:
            break;
    }
    // No known task is running now, so the state just left tells which one ended and whose status
    // counts.
    switch (m_controller->previousState) {
        case serviceControler::wyxStatRestoreInProgress:
            return calcRestoreTerminationNotificationId(notConnected, restoreStatus);
        case serviceControler::wyxStatDlbBackupInProgress:
            return calcDlbBackupTerminationNotificationId(diskBackupStatus, notConnected);
        case serviceControler::wyxStatFlbBackupInProgress:
            return calcFlbBackupTerminationNotificationId(filesBackupStatus, notConnected);
        default:
            return notifyNone;
    }
}

NotificationDispatcher::NotificationId NotificationDispatcher::calcFlbBackupTerminationNotificationId(
    const QString& status, bool notConnected) {
    // Idle and unknown words both count as finished for a backup.
    return terminationId({notifyFilesBackupStoppedNotConnected, notifyFilesBackupFailed, notifyFilesBackupStopped,
                          notifyFilesBackupWarnings, notifyFilesBackupFinished, notifyFilesBackupFinished},
                         status, notConnected);
}

NotificationDispatcher::NotificationId NotificationDispatcher::calcDlbBackupTerminationNotificationId(
    const QString& status, bool notConnected) {
    return terminationId({notifyDiskBackupStoppedNotConnected, notifyDiskBackupFailed, notifyDiskBackupStopped,
                          notifyDiskBackupWarnings, notifyDiskBackupFinished, notifyDiskBackupFinished},
                         status, notConnected);
}

NotificationDispatcher::NotificationId NotificationDispatcher::calcRestoreTerminationNotificationId(
    bool notConnected, const QString& status) {
    // Unlike the backups, a restore has an id of its own for idle; unknown words still count as
    // finished.
    return terminationId({notifyRestoreStoppedNotConnected, notifyRestoreFailed, notifyRestoreStopped,
                          notifyRestoreWarnings, notifyRestoreIdle, notifyRestoreFinished},
                         status, notConnected);
}
