/*
 * Starts, finds and drops an owner's re-authentication timers. Each start method builds one kind
 * of timer over the shared DB and events manager and puts it at the front of a single list, which
 * owns it; lookup and removal then go by timer name. Removing a timer destroys it, which also ends
 * its listening on the setting.
 */
#pragma once
// Holds the re-authentication timers an owner started, newest first.
// Main thread only; the DB, the owners and the events manager outlive it.
#include "libcloudBackup/portal/ReAuthenticationTimers.h"

#include <list>
#include <memory>
#include <string>

template <class T>
class TimeOutManager {
public:
    using Callback = void (T::*)();

    TimeOutManager(ClientConnectionEventsManager* events, DB* db) : mEvents(events), mDB(db) {}

    void startTimerListenerSignOut(T* owner, Callback callback) {
        DlogFunc(DLOG_DEBUG, "Activating ReAuthentication SignOut Timer\n");
        // Nothing checks for a timer of the same name, so a second start adds another one, and
        // find and stopTimerListener meet the newer first.
        mTimers.push_front(std::make_unique<ReAuthenticationSignOutTimer<T>>(mDB, owner, callback, mEvents));
    }
    void startTimerListenerGeneral(T* owner, Callback callback) {
        DlogFunc(DLOG_DEBUG, "Activating ReAuthentication General Timer\n");
        mTimers.push_front(std::make_unique<ReAuthenticationGeneralTimer<T>>(mDB, owner, callback, mEvents));
    }
    void startTimerListenerNetworkLost(T* owner, Callback callback) {
        DlogFunc(DLOG_DEBUG, "Activating ReAuthentication Network Lost Timer\n");
        mTimers.push_front(std::make_unique<ReAuthenticationNetworkLost<T>>(mDB, owner, callback, mEvents));
    }
    void stopTimerListener(const std::string& name) {
        for (auto it = mTimers.begin(); it != mTimers.end(); ++it) {
            if ((*it)->timerName() != name) continue;
            // Erasing invalidates the iterator, so the loop must end here; an older timer of the
            // same name stays in the list.
            mTimers.erase(it);
            return;
        }
    }
    // The timer of that name, or null.
    TimeOutHandler<T>* find(const std::string& name) const {
        for (const auto& timer : mTimers)
            if (timer->timerName() == name) return timer.get();
        return nullptr;
    }

private:
    ClientConnectionEventsManager* mEvents;
    DB* mDB;
    std::list<std::unique_ptr<ReAuthenticationTimer<T>>> mTimers;
};
