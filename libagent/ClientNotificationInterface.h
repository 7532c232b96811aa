#pragma once
// A receiver of connection events (client and server login and logout,
// network lost and back), registered with ClientConnectionEventsManager.
// Every call comes on the main thread; each does nothing unless overridden.
class ClientNotificationInterface {
public:
    virtual ~ClientNotificationInterface() = default;
    virtual void logOutEvent() {}
    virtual void loginEvent() {}
    virtual void networkLostEvent() {}
    virtual void networkOkEvent() {}
};
