#pragma once
// Notices jumps of the wall clock (a manual change, a time synchronisation,
// a wake from sleep) by checking it every 30 seconds on the main loop, and
// tells the task scheduler to shift or recompute its run times. The
// constructor, on any thread, posts the start to the main loop; from then on
// everything runs on the main thread. Destroy it on the main thread.
#include "libagent/GenericCommand.h"
#include "libagent/IdleServiceHandler.h"

#include <ctime>

class ITaskScheduler;
class ServiceDispatcher;

class TimeObserver : public IdleServiceHandler, public GenericCommand {
public:
    static const unsigned CHECK_INTERVAL = 30;

    // scheduler null: the process scheduler.
    explicit TimeObserver(ServiceDispatcher* dispatcher, ITaskScheduler* scheduler = nullptr);
    ~TimeObserver() override;

    void IdleHandler() override;
    // The posted start: a first check, then the idle registration.
    void operator()() override;

private:
    ServiceDispatcher* mDispatcher;
    ITaskScheduler* mScheduler;
    time_t last_time = 0;
};
