#pragma once
// The tray's subscriber to the daemon's server events: on a thread of its
// own it waits until the daemon answers, registers the consumer "trayIcon"
// for fourteen events, then long-polls them over a channel without receive
// time-out, turning each event into a signal (a notification, a progress
// update, a log level, a proxy change). A failed request falls back to one
// connectivity check a second, and every successful check registers again.
//
// One instance per process (createInstance), never deleted by the tray.
// Everything but construction runs on the worker thread; the signals reach
// GUI-thread receivers queued, and the heap argument of
// incomingNotificationSignal (a QString, or a NotificationArgument for
// "fileChangeEvent") belongs to the receiver.
#include "UNIX_GUI/windows/NotificationDispatcher.h"
#include "cli/BackupConn.h"
#include "db/DataSet.h"

#include <QMap>
#include <QObject>
#include <QString>
#include <QThread>
#include <QTimer>

#include <memory>

class ServiceMsgHandler : public QObject {
    Q_OBJECT
public:
    static ServiceMsgHandler* createInstance();
    // Tests put a listener of their own in place (not owned, not started)
    // before a controller asks for one; null lets createInstance make one.
    static void setInstance(ServiceMsgHandler* listener);

    // Tests make their own listeners; the tray uses createInstance.
    ServiceMsgHandler();
    ~ServiceMsgHandler() override;
    // Moves the object to its worker thread and starts it.
    void startThread();
    // Ends the worker thread once it is back in its event loop: the caller
    // has first ended the daemon's link, so that no poll blocks it.
    void stopThread();

    // The events in registration order.
    static const QStringList& eventNames();

signals:
    void handleMsgFromServiceSignal(DataSet theResponse, bool isRequestSucceed);
    void incomingNotificationSignal(QString thePopupKey, NotificationDispatcher::NotificationId theId,
                                    void* theArgument);
    void updateProgressSignal(QString thePopupKey, int theNewProgress);
    void serviceIsUpSignal();
    void logLevelChangedSignal(int level);
    void proxyConfigurationChangedSignal();

public slots:
    void checkConnectivityWithService();

private slots:
    void start();
    void handleMsgFromService(DataSet theResponse, bool isRequestSucceed);

private:
    void fillMapEventToNotificationId();
    bool registerAllEvents();
    bool registerEvent(const QString& name);
    void listenToServiceMsg();
    bool sendToPipe(DataSet request, bool dispatch);

    QThread m_thread;
    BackupConn m_connection;
    // Made on the worker thread by start().
    std::unique_ptr<QTimer> m_retryTimer;
    QMap<QString, NotificationDispatcher::NotificationId> m_eventToNotificationId;
};
