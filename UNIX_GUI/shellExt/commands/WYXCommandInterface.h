#pragma once
// A running shell command as its web dialog sees it: what the page may read
// (path, resource name, caching flag) and the one way to end it. The
// defaults do nothing. GUI thread.
#include "UNIX_GUI/windows/NotificationDispatcher.h"

#include <QObject>
#include <QString>

class WYXCommandInterface : public QObject {
    Q_OBJECT
public:
    enum CloseReason {
        CloseReasonOk = 0,
        CloseReasonError = 1,
        CloseReasonCancel = 2,
    };

    virtual void runCmd() {}
    virtual QString getPath() { return QString(); }
    virtual void waitForUserResponse() {}
    virtual void close(CloseReason, QString) {}
    virtual bool getProgressNotificationId(NotificationDispatcher::NotificationId&) { return false; }
    virtual bool getSuccessNotificationId(NotificationDispatcher::NotificationId&) { return false; }
    virtual void doAfterCommandFinshedOk() {}
    virtual QString getResourceName() { return QString(); }
    virtual bool getFolderIsCaching() { return false; }
};
