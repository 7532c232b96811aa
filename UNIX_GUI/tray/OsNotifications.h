#pragma once
// The platform's notifier: puts a title and a text on the screen for a
// notification manager and reports what the user does with it. Each
// manager owns one (PlatformFactory::GetOsNotifications). The platform
// class raises popupClosed some time after each show and popupClicked
// with the click target; the other reports exist for platforms with
// buttons on their popups. GUI thread only.
#include <QMetaType>
#include <QObject>
#include <QString>

class OsNotifications : public QObject {
    Q_OBJECT
public:
    enum Status { StatusInformation = 1, StatusWarning = 2, StatusError = 3, StatusQuestion = 4 };
    enum RunningMode {
        RunningModeStart = 0,
        RunningModeEnd = 1,
        RunningModeOnce = 2,
        RunningModeAlways = 3,
        RunningModeProgress = 4,
        RunningModeFileTransfer = 5,
        RunningModeFail = 6,
        RunningModeCompleteConfiguration = 7,
    };
    Q_ENUM(RunningMode)
    enum popupType { popupTypeMessage = 0, popupTypeDownload = 1 };

    virtual void show(const QString& title, const QString& text, Status status, RunningMode mode, bool firstShow,
                      popupType type, int delaySeconds, QString extra) = 0;
    virtual void close(bool force) = 0;
    virtual void reshow(bool force) = 0;
    // A percentage (download false), or a download report (download true,
    // value the number of files, -1 when the report failed).
    virtual void updateProgress(int value, QString fileName, qint64 totalBytes, qint64 transferredBytes,
                                bool download) = 0;
    virtual void retranslate(bool force) = 0;
    // The target handed back when the message is clicked.
    virtual void setPopupClickURL(QString) {}

signals:
    void closeClicked();
    void dontShowClicked(OsNotifications::RunningMode runningMode);
    void yesClicked();
    void noClicked();
    void popupClosed();
    void downloadPopupDisplayed(bool displayed);
    void cancelRequired();
    void popupClicked(QString url);

public slots:
    virtual void onCloseClicked() { emit closeClicked(); }
    virtual void onDontShowClicked(OsNotifications::RunningMode runningMode) { emit dontShowClicked(runningMode); }
    virtual void onYesClicked() { emit yesClicked(); }
    virtual void onNoClicked() { emit noClicked(); }
    virtual void onPopupClosed() { emit popupClosed(); }
    virtual void onDownloadPopupDisplayed(bool displayed) { emit downloadPopupDisplayed(displayed); }
    virtual void onCancelRequired() { emit cancelRequired(); }
    virtual void onPopupClicked() = 0;
};

Q_DECLARE_METATYPE(OsNotifications::RunningMode)
