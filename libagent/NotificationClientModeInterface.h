#pragma once
// The connection events as the portal connection reports them. Main thread.
class NotificationClientModeInterface {
public:
    virtual ~NotificationClientModeInterface() = default;
    virtual void notificationOfClientLogoutEvent() = 0;
    virtual void notificationOfClientLoginEvent() = 0;
    virtual void notificationOfServerLoginEvent() = 0;
    virtual void notificationOfServerLogoutEvent() = 0;
    virtual void notificationOfServerNetworkLostEvent() = 0;
    virtual void notificationOfServerNetworkOkEvent() = 0;
};
