#pragma once
// The daemon's single-threaded reactor. Run() on the main thread loops:
// socket handlers run when their descriptor is ready, idle handlers on a
// one-second tick counted on the uptime clock, and commands posted with
// execLater at the end of each pass (at most ten cycles a pass). Handlers
// and commands run only on the main thread; registration, execLater and
// cancelDeferred may be called from any thread, also from inside a callback.
// An exception escaping a handler or command is logged and the loop goes on.
// Clearing mRun (a signal handler may do it) stops the loop after the
// current pass.
#include "common/Dlog.h"
#include "common/ThreadSyncPoint.h"
#include "common/Threads.h"
#include "libagent/EventHandler.h"
#include "libagent/GenericCommand.h"
#include "libagent/IdleHandlerQueue.h"
#include "libagent/NBEvent.h"
#include "libagent/SocketHandlerQueue.h"

#include <atomic>
#include <exception>

class IdleServiceHandler;

class ServiceDispatcher {
public:
    static ServiceDispatcher* instance();

    void Run();

    // 0, or -1 when the descriptor is out of range.
    int registerSocketHandler(EventHandler* handler);
    bool unregisterSocketHandler(EventHandler* handler);
    int registerIdleHandler(IdleServiceHandler* handler);
    bool unregisterIdleHandler(IdleServiceHandler* handler);

    // A command already waiting is not queued twice.
    void execLater(GenericCommand* cmd);
    // Withdraws a command that has not started; a running one is unaffected.
    void cancelDeferred(GenericCommand* cmd);
    // Makes the loop's wait in select, the current one or the next, return
    // at once, for work found outside the loop's own handlers (a child's
    // end). Safe from any thread and in a signal handler: it only writes the
    // wake pipe, which lives as long as the process, and keeps errno.
    void wake();
    void execDeferred();
    void runIdles();
    void cleanupHandlers();

    void setAuxLoopFunction(void (*func)());
    void setAtIdleHandler(IdleServiceHandler* handler);
    void setAtSockHandler(EventHandler* handler);
    void clearAtIdleHandler();
    void clearAtSockHandler();

    void checkFileDescriptors();
    // What the main thread is doing; safe in a signal handler.
    const char* whereWeAreAt();

    // Runs one callback of the loop, logging what escapes it.
    template <class F>
    static void guardedCall(const char* kind, const char* name, F&& func) {
        try {
            func();
        } catch (const std::exception& e) {
            DlogFunc(DLOG_ERROR, "ServiceDispatcher: %s %s threw: %s\n", kind, name, e.what());
        } catch (...) {
            DlogFunc(DLOG_ERROR, "ServiceDispatcher: %s %s threw an exception of unknown type\n", kind, name);
        }
    }

    std::atomic<bool> mRun{true};

private:
    class BGHandler : public EventHandler {
    public:
        BGHandler();
        void handleEvents() override;
        void wakeMainThread();

    private:
        NBEvent mEvent;
    };

    ServiceDispatcher();
    bool onMainThread() const;
    void mainLoop();
    void runTick();
    void startActivity();

    std::atomic<void (*)()> mAuxLoopFunction;
    IdleHandlerQueue mIdleQueue;
    SocketHandlerQueue mSocketQueue;
    GenericCommand* mDeferredHead = nullptr;
    GenericCommand** mDeferredTail = &mDeferredHead;
    GenericCommand* mBatchRest = nullptr;
    std::atomic<bool> mHasMainThread{false};
    std::atomic<ThreadId> mMainThread{};
    ThreadSyncPoint mLock;
    BGHandler mBGHandler;
    std::atomic<EventHandler*> mCurrentSockHandler{nullptr};
    std::atomic<IdleServiceHandler*> mCurrentIdleHandler{nullptr};
    std::atomic<GenericCommand*> mCurrentDeferred{nullptr};
    std::atomic<bool> mInLoopFunction{false};
    char mWhere[1000];
    // Uptime milliseconds, so a wall-clock change does not distort durations.
    std::atomic<unsigned> mActivityStart{0};
};
