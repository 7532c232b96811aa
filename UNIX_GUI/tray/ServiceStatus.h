#pragma once
// The state of one service of the device (file-level backup, disk-level
// backup, cloud sync) as the windows show it: flags, a status text, a
// second line and a general result, recomputed from the state model after
// every status poll. GUI thread only.
#include <QObject>
#include <QString>

class serviceControler;

class ServiceStatus : public QObject {
    Q_OBJECT
public:
    enum GeneralLastResult {
        ResultOk = 1,
        ResultInProgress = 2,
        ResultSuspended = 3,
        ResultWarnings = 4,
        ResultFailed = 5,
        ResultWorking = 6,
    };

    virtual void update(serviceControler* model) = 0;

    bool m_suspended = false;
    bool m_wasSuspended = false;
    bool m_enabled = false;
    bool m_cloudFolderService = false;
    QString m_statusText;
    QString m_statusDetails;
    // 0 until an update sets it.
    GeneralLastResult m_lastResult = static_cast<GeneralLastResult>(0);

protected:
    // The backup services' flags from their task state (E_BackupState).
    void updateBackupFlags(serviceControler* model, int backupState);
};
