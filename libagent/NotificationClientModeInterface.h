#pragma once
// Connection events: local clients coming and going (reported by the local
// API server) and the portal connection's state. Main thread.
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
