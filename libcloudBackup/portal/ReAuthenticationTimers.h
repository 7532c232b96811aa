#pragma once
// The three re-authentication timers: each starts on one connection event
// and stops on its opposite (see the table below), and when it fires the
// owner demands a new sign-in. A starting event while the timer runs does
// not restart it; a negative time-out unsubscribes the timer from the
// events manager until a non-negative one comes. Main thread only; the
// events manager (may be null) outlives the timers.
//
//   sign-out      starts on a local client logout, stops on a client login
//   general       starts on a portal login, stops on a portal logout
//   network lost  starts when the management link is lost, stops when back
#include "libagent/ClientConnectionEventsManager.h"
#include "libagent/ClientNotificationInterface.h"
#include "libcloudBackup/portal/TimeOutHandler.h"

template <class T>
class ReAuthenticationTimer : public TimeOutHandler<T>, public ClientNotificationInterface {
public:
    using Callback = typename TimeOutHandler<T>::Callback;

    ReAuthenticationTimer(DB* db, const char* name, const char* path, T* owner, Callback callback,
                          ClientConnectionEventsManager* events, ClientConnectionEventsManager::eventType kind,
                          const char* traceName)
        : TimeOutHandler<T>(db, name, path, owner, callback), mEvents(events), mKind(kind), mTraceName(traceName) {
        if (mEvents) mEvents->addListenerToEvents(this, mKind);
    }
    ~ReAuthenticationTimer() override {
        if (mEvents) mEvents->delListener(this);
    }

    void notifiTimer() override {
        if (this->mTimeOut < 0) {
            if (mEvents) mEvents->delListener(this);
            DlogFunc(DLOG_DEBUG, "%s delete Listener\n", mTraceName);
            this->kill();
            return;
        }
        if (mEvents) mEvents->addListenerToEvents(this, mKind);
        DlogFunc(DLOG_DEBUG, "%s add Listener\n", mTraceName);
    }

protected:
    void starting() {
        if (this->mTimeOut < 0)
            this->kill();
        else if (!this->isRunning())
            this->set(this->mTimeOut);
    }
    void stopping() { this->kill(); }

private:
    ClientConnectionEventsManager* mEvents;
    ClientConnectionEventsManager::eventType mKind;
    const char* mTraceName;
};

template <class T>
class ReAuthenticationSignOutTimer : public ReAuthenticationTimer<T> {
public:
    ReAuthenticationSignOutTimer(DB* db, T* owner, typename ReAuthenticationTimer<T>::Callback callback,
                                 ClientConnectionEventsManager* events)
        : ReAuthenticationTimer<T>(db, "ReAuthenticationSignOut", "/config/cloudsync/timeouts/reAuthSignOutTimer",
                                   owner, callback, events, ClientConnectionEventsManager::CLIENT_LOGIN_LOGOUT,
                                   "ReAuthenticationSignout") {}
    void logOutEvent() override { this->starting(); }
    void loginEvent() override { this->stopping(); }
};

template <class T>
class ReAuthenticationGeneralTimer : public ReAuthenticationTimer<T> {
public:
    ReAuthenticationGeneralTimer(DB* db, T* owner, typename ReAuthenticationTimer<T>::Callback callback,
                                 ClientConnectionEventsManager* events)
        : ReAuthenticationTimer<T>(db, "ReAuthenticationGeneral", "/config/cloudsync/timeouts/reAuthGeneralTimer",
                                   owner, callback, events, ClientConnectionEventsManager::SERVER_LOGIN_LOGOUT,
                                   "ReAuthenticationGeneralTimer") {}
    // The general time also runs from the moment it is configured; 0 waits
    // for the next portal login, which then fires at once.
    void notifiTimer() override {
        ReAuthenticationTimer<T>::notifiTimer();
        if (this->mTimeOut > 0 && !this->isRunning()) this->set(this->mTimeOut);
    }
    void loginEvent() override { this->starting(); }
    void logOutEvent() override { this->stopping(); }
};

template <class T>
class ReAuthenticationNetworkLost : public ReAuthenticationTimer<T> {
public:
    ReAuthenticationNetworkLost(DB* db, T* owner, typename ReAuthenticationTimer<T>::Callback callback,
                                ClientConnectionEventsManager* events)
        : ReAuthenticationTimer<T>(db, "ReAuthenticationNetworkLost",
                                   "/config/cloudsync/timeouts/reAuthNetworkLostTimer", owner, callback, events,
                                   ClientConnectionEventsManager::NETWORK_LOST_OK, "ReAuthenticationNetworkLost") {}
    void networkLostEvent() override { this->starting(); }
    void networkOkEvent() override { this->stopping(); }
};
