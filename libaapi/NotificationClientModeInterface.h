#pragma once
// The client-connection event manager as the local API server reaches it:
// told when a local client comes and when clients go. Implemented by the
// agent core; called on the main thread.
class NotificationClientModeInterface {
public:
    virtual ~NotificationClientModeInterface() = default;
    virtual void notificationOfClientLoginEvent() = 0;
    virtual void notificationOfClientLogoutEvent() = 0;
};
