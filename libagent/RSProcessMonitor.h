#pragma once
// Starts outside programs as watched children, stops them on request (the
// stopper's graceful stop, SIGKILL after its stop time-out), captures their
// output when asked, reaps them on the Poll that setPending asks for and
// tells the starter's callback how they ended. A start that fails is reported the same
// way, on the next Poll.
//
// Threads: starting, stopping, resuming and Poll belong to the main thread
// (records use dispatcher timers and handlers). WaitForProcess may be called
// from another thread; it waits without holding the lock, so Poll goes on.
// setPending may be called from a signal handler. The monitor owns every record
// and lives until the daemon ends.
#include "common/CriticalSection.h"
#include "libagent/ProcessStart.h"
#include "libagent/RSProcess.h"
#include "libagent/RSProcessCallback.h"
#include "libagent/RSProcessStopper.h"

#include <atomic>
#include <deque>
#include <string>
#include <vector>

class RSMonitoredProcess;
class ServiceDispatcher;

class RSProcessMonitor {
public:
    struct Command {
        Command() = default;
        // Argument texts after argument 0, ended by a null.
        Command(const char* program, ...) __attribute__((sentinel));
        Command(const char* program, const std::vector<std::string>& args);
        // Takes argv[1] up to the null entry; argv[0] is skipped.
        Command(const char* program, const char** argv);

        // Clears every field but mProgram and mArgs.
        void init();
        std::string toString() const;

        std::string mProgram;
        std::vector<std::string> mArgs;
        std::string mUser;
        unsigned mTimeout = 0;
        RSProcessStopper* mStopper = nullptr;
        bool mRedirectOutput = false;
        bool mLineByLine = false;
        bool mRedirectStderr = false;
        int mFdIn = 0;
        int mFdOut = 0;
        bool mFindRunning = false;
        // Environment and niceness of the child alone.
        RSExecExtras mExtras;
    };

    static RSProcessMonitor* instance();
    ~RSProcessMonitor();

    // All forms return 0; out (may be null) receives the handle.
    int RunProcess(const Command& command, RSProcessCallback* callback, RSProcess** out);
    int RunProcess(const char* program, const std::vector<std::string>& args,
                   RSProcessCallback* callback, RSProcess** out, unsigned timeout,
                   RSProcessStopper* stopper, const char* user, bool findRunning);

    void DetachProcess(RSProcess* process);
    // Waits (0 = without limit) for a live child; true when it ended (it is
    // then detached and reported (0, 0) to nobody) or is unknown.
    bool WaitForProcess(RSProcess* process, int seconds);
    void StopProcess(RSProcess* process);
    // Stops the child synchronously and deletes its record; no callback.
    void StopProcessNow(RSProcess* process);
    void resumeStdOut(RSProcess* process);
    // Main-loop step: reaps children and delivers terminations.
    void Poll();
    // Asks for the next Poll and wakes the main loop for it, so that an end
    // that comes after this pass's Poll is not left until the next tick:
    // from the SIGCHLD handler (signal-safe) and from records that ended
    // without a signal.
    void setPending();

    RSProcessStopper* defaultStopper() const { return mDefaultStopper; }

private:
    friend class RSMonitoredProcess;

    RSProcessMonitor();
    // The record of a handle in the lists, or null; call under mLock.
    RSMonitoredProcess* findLive(RSProcess* process);
    RSMonitoredProcess* takeRecord(RSProcess* process);

    // The loop to wake, taken at construction: the signal handler may not make it.
    ServiceDispatcher* mDispatcher;
    std::atomic<bool> mPending{false};
    static_assert(std::atomic<bool>::is_always_lock_free, "mPending is written from a signal handler");
    std::vector<RSMonitoredProcess*> mProcesses;
    std::deque<RSMonitoredProcess*> mTerminated;
    CriticalSection* mLock;
    RSProcessStopper* mDefaultStopper;
};
