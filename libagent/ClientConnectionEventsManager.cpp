/*
 * Turns each connection event into one callback on the listeners whose registered type covers it.
 * The notificationOf methods differ only in what they pass to notify(): the type for that single
 * event, the type for the pair it belongs to, and the method to call. Client and server logins
 * share loginEvent(), and logouts share logOutEvent(), so a listener tells them apart only by the
 * type it registered.
 */
#include "libagent/ClientConnectionEventsManager.h"

#include <vector>

void ClientConnectionEventsManager::addListenerToEvents(ClientNotificationInterface* listener,
                                                        eventType type) {
    if (listener) mListeners.emplace(listener, type);
}

void ClientConnectionEventsManager::delListener(ClientNotificationInterface* listener) {
    mListeners.erase(listener);
}

void ClientConnectionEventsManager::notify(eventType single, eventType both,
                                           void (ClientNotificationInterface::*call)()) {
    // A listener may unregister from inside its call.
    std::vector<ClientNotificationInterface*> receivers;
    // The receivers are copied first, because an erase during the calls would invalidate the map's
    // iterator. Each is looked up again before its call, so one removed by an earlier listener is
    // skipped, and one added meanwhile waits for the next event.
    for (const auto& entry : mListeners)
        if (entry.second == single || entry.second == both) receivers.push_back(entry.first);
    for (ClientNotificationInterface* listener : receivers)
        if (mListeners.count(listener)) (listener->*call)();
}

void ClientConnectionEventsManager::notificationOfClientLogoutEvent() {
    notify(CLIENT_LOGOUT, CLIENT_LOGIN_LOGOUT, &ClientNotificationInterface::logOutEvent);
}

void ClientConnectionEventsManager::notificationOfClientLoginEvent() {
    notify(CLIENT_LOGIN, CLIENT_LOGIN_LOGOUT, &ClientNotificationInterface::loginEvent);
}

void ClientConnectionEventsManager::notificationOfServerLoginEvent() {
    // Reaches types 4 and 5; a listener registered with CLIENT_LOGIN_LOGOUT (2) is not called.
    notify(SERVER_LOGIN, SERVER_LOGIN_LOGOUT, &ClientNotificationInterface::loginEvent);
}

void ClientConnectionEventsManager::notificationOfServerLogoutEvent() {
    notify(SERVER_LOGOUT, SERVER_LOGIN_LOGOUT, &ClientNotificationInterface::logOutEvent);
}

void ClientConnectionEventsManager::notificationOfServerNetworkLostEvent() {
    notify(NETWORK_LOST, NETWORK_LOST_OK, &ClientNotificationInterface::networkLostEvent);
}

void ClientConnectionEventsManager::notificationOfServerNetworkOkEvent() {
    notify(NETWORK_OK, NETWORK_LOST_OK, &ClientNotificationInterface::networkOkEvent);
}
