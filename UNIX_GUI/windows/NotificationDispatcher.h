#pragma once
// Names every notification the tray can show and turns two successive
// refreshes of the state model into the list of ids to announce. The
// previous state is the one the state model kept from its own previous
// refresh; the dispatcher itself remembers only when the last backup run
// started, so that a run that began and ended between two refreshes is
// still told. A change seen while the window is active is not reported
// later. Each id goes, in list order, to the one handler (the GUI
// controller), synchronously. GUI thread only; borrows the state model.
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>

class serviceControler;

class NotificationDispatcher : public QObject {
    Q_OBJECT
public:
    enum NotificationId : int {
        notifyNone = 0,
        notifyBackupSuspended = 1,
        notifySyncSuspended = 2,
        notifySoftwareUpdate = 3,
        notifyNoBackup = 4,
        notifyFilesBackupStarted = 5,
        notifyFilesBackupFinished = 6,
        notifyFilesBackupFailed = 7,
        notifyFilesBackupStopped = 8,
        notifyFilesBackupStoppedNotConnected = 9,
        notifyFilesBackupWarnings = 10,
        notifyDiskBackupStarted = 11,
        notifyDiskBackupFinished = 12,
        notifyDiskBackupFailed = 13,
        notifyDiskBackupStopped = 14,
        notifyDiskBackupStoppedNotConnected = 15,
        notifyDiskBackupWarnings = 16,
        notifyRestoreStarted = 17,
        notifyRestoreFinished = 18,
        notifyRestoreFailed = 19,
        notifyRestoreStopped = 20,
        notifyRestoreStoppedNotConnected = 21,
        notifyRestoreWarnings = 22,
        notifySyncFolderStarted = 23,
        notifySyncFolderStopped = 24,
        notifySyncFolderStarting = 25,
        notifySyncFolderStopping = 26,
        notifyLinkCopied = 27,
        notifyIncludedInSync = 28,
        notifyExcludedFromSync = 29,
        notifyOpeningFile = 30,
        notifyEditingFile = 31,
        notifyViewingFile = 32,
        notifyOpeningFileFailed = 33,
        notifySavingFile = 34,
        notifyFileSaved = 35,
        notifySavingFileFailed = 36,
        notifySavingFileRetry = 37,
        notifySavingPermissionDenied = 38,
        notifyIncompleteConfiguration = 39,
        notifyNoBackupCleared = 40,
        notifyDownloadProgress = 41,
        notifyFileChange = 42,
        notifyLoggedIn = 43,
        notifyLoggedOut = 44,
        notifyRestoreIdle = 45,
    };

    class NotificationHandler {
    public:
        virtual ~NotificationHandler() = default;
        virtual void notify(NotificationId id) = 0;
    };

    explicit NotificationDispatcher(serviceControler* controller);

    // The model argument is not read: the one given at construction is.
    void update(serviceControler& model, bool windowActive);
    void notifyAll(const QList<NotificationId>& ids);
    QList<NotificationId> calcNotifications(bool windowActive);

    NotificationId calcInvokedByOtherUserNotificationId(const QString& restoreStatus, bool notConnected,
                                                        const QString& diskBackupStatus,
                                                        const QString& filesBackupStatus);
    NotificationId calcWyxStatChangedNotificationId(const QString& filesBackupStatus, bool notConnected,
                                                    const QString& restoreStatus, const QString& diskBackupStatus);
    static NotificationId calcFlbBackupTerminationNotificationId(const QString& status, bool notConnected);
    static NotificationId calcDlbBackupTerminationNotificationId(const QString& status, bool notConnected);
    static NotificationId calcRestoreTerminationNotificationId(bool notConnected, const QString& status);

    // Set once, right after construction; not owned.
    NotificationHandler* m_handler = nullptr;

private:
    // The end of a files backup that the state never showed running: the
    // last run's start differs from the one of the previous refresh and
    // is no earlier than the first refresh.
    bool unseenFilesBackupEnded();

    serviceControler* m_controller;
    // The last run's start ("taskStartSeconds") at the previous refresh;
    // empty before the first one.
    QString m_lastRunStart;
    // When the first refresh came (seconds since the epoch): a run that
    // started before, such as one the agent learns of from the portal's
    // history, is not told.
    qint64 m_watchingSince = 0;
};

Q_DECLARE_METATYPE(NotificationDispatcher::NotificationId)
