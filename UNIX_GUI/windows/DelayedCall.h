#pragma once
// Runs a function once after a delay on the GUI thread, unless the context
// object is gone by then. The windows' timed steps (blocked actions, the
// ticket page's removal) go through it, so tests can hold the calls and
// run them when they choose instead of waiting for real time.
#include <QObject>

#include <functional>

class DelayedCall {
public:
    using Call = std::function<void()>;
    using Starter = std::function<void(int ms, QObject* context, Call call)>;

    static void start(int ms, QObject* context, Call call);
    // Tests take the calls over; an empty starter restores the timer.
    static void setStarter(Starter starter);
};
