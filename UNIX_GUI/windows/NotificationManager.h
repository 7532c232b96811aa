#pragma once
// Turns a notification id into a translated title and text, decides
// whether the user wants to see it (the agent's show settings, ids shown
// once, the throttled set-up reminder, nothing in VDI mode) and hands it to
// its display manager and notifier, both its own. The GUI controller's
// manager is bound to the tray icon; the popup registry, shell commands
// and the browser host make managers without one.
//
// The argument is a text (the item's name, or the whole message for ids 43
// and 44) or, for id 42, a file-change record. GUI thread only; borrows the
// state model and the icon.
#include "UNIX_GUI/tray/DeleteLater.h"
#include "UNIX_GUI/tray/OsNotifications.h"
#include "UNIX_GUI/windows/NotificationArgument.h"
#include "UNIX_GUI/windows/NotificationDispatcher.h"
#include "UNIX_GUI/windows/WyxPopupDisplayManager.h"

#include <QDateTime>
#include <QObject>
#include <QString>

#include <array>
#include <memory>

class WYXTrayIcon;
class serviceControler;

class NotificationManager : public QObject {
    Q_OBJECT
public:
    NotificationManager(serviceControler* controller, WYXTrayIcon* trayIcon);

    void processNotification(NotificationDispatcher::NotificationId id, bool resetOnce);
    void showNotification(NotificationDispatcher::NotificationId id);
    void showNotification(NotificationDispatcher::NotificationId id, const QString& title, const QString& text,
                          OsNotifications::Status status, OsNotifications::RunningMode mode, QString extra);
    static void fileChangeEventArgumentToText(const NotificationArgument* argument, QString& title, QString& text,
                                              QString& fileName);
    // Each replaces the argument of its kind; the aggregating manager
    // merges file changes into its pending summary instead.
    void setArgument(std::unique_ptr<QString> text);
    void setArgument(const QString& text);
    virtual void setArgument(std::unique_ptr<NotificationArgument> fileChange);
    void updateProgress(int percent);
    void closePopup();
    void retranslate();
    // A file-change summary waits to be shown.
    bool hasPendingSummary() const { return m_fileChange != nullptr; }

    bool m_firstShow = true;
    // Set by the popup registry on the plain managers it makes.
    bool m_keyedPopup = false;
    // The registry key, sent with popupClosed.
    QString m_userData;

signals:
    void closeClicked();
    void dontShowClicked(OsNotifications::RunningMode runningMode);
    void yesClicked();
    void noClicked();
    void popupClosed(QString userData);
    void downloadPopupDisplayed(bool displayed);
    void fileChangePopupClicked(QString url);

public slots:
    void onCloseClicked() { emit closeClicked(); }
    void onDontShowClicked(OsNotifications::RunningMode runningMode);
    void onYesClicked();
    void onNoClicked();
    void onPopupClosed() { emit popupClosed(m_userData); }
    void onDownloadPopupDisplayed(bool displayed) { emit downloadPopupDisplayed(displayed); }
    void onFileChangePopupClicked(QString url) { emit fileChangePopupClicked(url); }

protected:
    static constexpr int kOnceIds = 45;

    serviceControler* m_controller;
    std::unique_ptr<QString> m_text;
    // The pending file-change summary.
    std::unique_ptr<NotificationArgument> m_fileChange;

private:
    bool shownOnce(int id) const { return id >= 0 && id < kOnceIds && m_shownOnce[id]; }
    void setShownOnce(int id, bool shown);
    bool incompleteConfigurationThrottled(const QDateTime& now) const;

    LaterPtr<OsNotifications> m_osNotifications;
    WYXTrayIcon* m_trayIcon;
    QDateTime m_lastIncompleteConfigShown;
    std::array<bool, kOnceIds> m_shownOnce{};
    LaterPtr<WyxPopupDisplayManager> m_displayManager;
};
