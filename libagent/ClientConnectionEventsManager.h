#pragma once
// Fans connection events out to the listeners registered for them, in
// listener-pointer order. Listeners are not owned and must unregister
// before they go away. Main thread only: no lock.
#include "libagent/ClientNotificationInterface.h"
#include "libagent/NotificationClientModeInterface.h"

#include <map>

class ClientConnectionEventsManager : public NotificationClientModeInterface {
public:
    // Which notifications a listener receives.
    enum eventType {
        CLIENT_LOGOUT = 0,
        CLIENT_LOGIN = 1,
        CLIENT_LOGIN_LOGOUT = 2,
        SERVER_LOGOUT = 3,
        SERVER_LOGIN = 4,
        SERVER_LOGIN_LOGOUT = 5,
        NETWORK_LOST = 6,
        NETWORK_OK = 7,
        NETWORK_LOST_OK = 8,
    };

    // A null listener, or one already present (its first type stays), is
    // ignored.
    void addListenerToEvents(ClientNotificationInterface* listener, eventType type);
    void delListener(ClientNotificationInterface* listener);

    void notificationOfClientLogoutEvent() override;
    void notificationOfClientLoginEvent() override;
    void notificationOfServerLoginEvent() override;
    void notificationOfServerLogoutEvent() override;
    void notificationOfServerNetworkLostEvent() override;
    void notificationOfServerNetworkOkEvent() override;

private:
    void notify(eventType single, eventType both, void (ClientNotificationInterface::*call)());

    std::map<ClientNotificationInterface*, eventType> mListeners;
};
