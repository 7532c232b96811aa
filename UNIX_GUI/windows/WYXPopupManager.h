#pragma once
// The registry of notification managers kept per key: a file path for the
// server events of that file, or "fileChangeEvent", "openStubFile",
// "lastLoggedIn", "loggedOut". A manager is made on first use and dropped
// when its message is reported closed, except the file-change manager
// while a summary waits. GUI thread only; owns its managers, borrows the
// state model.
#include "UNIX_GUI/tray/DeleteLater.h"
#include "UNIX_GUI/windows/NotificationDispatcher.h"

#include <QObject>
#include <QString>

#include <map>

class NotificationManager;
class serviceControler;

class WYXPopupManager : public QObject {
    Q_OBJECT
public:
    explicit WYXPopupManager(serviceControler* controller);
    ~WYXPopupManager() override;

    // Takes ownership of the argument: a NotificationArgument for id 42, a
    // QString (or null) for any other id.
    void showPopup(const QString& key, NotificationDispatcher::NotificationId id, void* argument, bool resetOnce);
    NotificationManager* getPopup(const QString& key);
    void updatePopupProgress(const QString& key, int percent);
    // The manager of that key, or null; made for tests and kept by the
    // registry.
    NotificationManager* findPopup(const QString& key) const;

signals:
    void fileChangePopupClicked(QString url);
    void downloadPopupDisplayed(bool displayed);

public slots:
    void onPopupClosed(QString theUserData);
    void onFileChangePopupClicked(QString url) { emit fileChangePopupClicked(url); }
    void onDownloadPopupDisplayed(bool displayed) { emit downloadPopupDisplayed(displayed); }

private:
    std::map<QString, LaterPtr<NotificationManager>> m_popups;
    serviceControler* m_controller;
};
