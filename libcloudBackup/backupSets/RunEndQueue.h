#pragma once
// Carries the ends of runs, reported on whatever thread ends a run, to the
// main loop, where the handler runs them one by one in the order they were
// posted. The task scheduler, timers and the module's run flags belong to the
// main loop, so a run's end steps must run there. post may be called from any
// thread; the handler runs on the main loop only. Destroying the queue drops
// ends not yet handled.
#include "libagent/GenericCommand.h"
#include "libmodules/LogEnums.h"

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

class RunEndQueue : public GenericCommand {
public:
    using Handler = std::function<void(E_GenericRC rc, const std::string& message)>;

    explicit RunEndQueue(Handler handler) : mHandler(std::move(handler)) {}
    ~RunEndQueue() override;

    void post(E_GenericRC rc, std::string message);
    void operator()() override;

private:
    Handler mHandler;
    std::mutex mLock;
    std::deque<std::pair<E_GenericRC, std::string>> mEnds;
};
