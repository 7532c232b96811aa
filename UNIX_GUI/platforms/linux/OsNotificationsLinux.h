#pragma once
// The notifier on Linux desktops. With a notification server on the
// session bus (org.freedesktop.Notifications) each message is a Notify
// call with a default action, whose ActionInvoked is the click. Without
// one, the message is a balloon on the tray icon it was made for, else on
// the program's main tray icon, else (a process without one) on a tray icon
// of its own with the idle picture; on a shared icon only the notifier that
// showed last takes the click. Each show is reported closed 3 seconds later
// on the process clock. Progress, close, re-show and retranslate have
// nothing to act on. GUI thread only; borrows the tray icon.
#include "UNIX_GUI/tray/CloseReportQueue.h"
#include "UNIX_GUI/tray/OsNotifications.h"

#include <QPointer>
#include <QSet>
#include <QSystemTrayIcon>

#include <memory>

class WYXTrayIcon;

class OsNotificationsLinux : public OsNotifications {
    Q_OBJECT
public:
    explicit OsNotificationsLinux(WYXTrayIcon* trayIcon);
    ~OsNotificationsLinux() override;

    void show(const QString& title, const QString& text, Status status, RunningMode mode, bool firstShow,
              popupType type, int delaySeconds, QString extra) override;
    void close(bool) override {}
    void reshow(bool) override {}
    void updateProgress(int, QString, qint64, qint64, bool) override {}
    void retranslate(bool) override {}
    void setPopupClickURL(QString url) override { m_popupClickURL = url; }

public slots:
    void onPopupClicked() override;
    void onPopupClosed() override;
    void openedTimeExpired() { emit popupClosed(); }

private slots:
    void onActionInvoked(uint id, const QString& actionKey);
    void onBalloonClicked();

private:
    static bool notificationServerPresent();
    void notifyOnBus(const QString& title, const QString& text);
    void showBalloon(const QString& title, const QString& text);
    QSystemTrayIcon* balloonIcon();

    QPointer<WYXTrayIcon> m_trayIcon;
    std::unique_ptr<QSystemTrayIcon> m_ownTrayIcon;
    // The icon whose messageClicked reaches this notifier.
    QPointer<QSystemTrayIcon> m_connectedIcon;
    int m_openedTimeSeconds = 3;
    QString m_popupClickURL;
    // The server's ids of this notifier's messages.
    QSet<uint> m_busIds;
    CloseReportQueue m_closeReports;
};
