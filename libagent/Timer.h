#pragma once
// A one-shot timer that calls a member function of its owner on the main
// loop's tick, once at least the given whole seconds have passed since set().
// set(0) calls back at once on the calling thread. The callback may re-arm
// the timer. set() and kill() belong to the owner's thread (normally the
// main thread); the owner outlives the timer.
#include "libagent/IdleServiceHandler.h"
#include "libagent/ServiceDispatcher.h"

template <class T>
class Timer : public IdleServiceHandler {
public:
    using Callback = void (T::*)();

    Timer(T* owner, Callback callback, ServiceDispatcher* dispatcher = nullptr)
        : mDispatcher(dispatcher), mOwner(owner), mCallback(callback) {}
    ~Timer() override { kill(); }

    void IdleHandler() override {
        disarm();
        (mOwner->*mCallback)();
    }

    virtual void set(int seconds) {
        if (seconds == 0) {
            disarm();
            (mOwner->*mCallback)();
            return;
        }
        setInterval(static_cast<unsigned>(seconds));
        if (mArmed) {
            ResetTimer();
        } else {
            dispatcher()->registerIdleHandler(this);
            mArmed = true;
        }
    }

    virtual void kill() { disarm(); }

    bool isArmed() const { return mArmed; }

private:
    ServiceDispatcher* dispatcher() {
        if (!mDispatcher) mDispatcher = ServiceDispatcher::instance();
        return mDispatcher;
    }

    void disarm() {
        if (!mArmed) return;
        dispatcher()->unregisterIdleHandler(this);
        mArmed = false;
    }

    ServiceDispatcher* mDispatcher;
    T* mOwner;
    Callback mCallback;
    bool mArmed = false;
};
