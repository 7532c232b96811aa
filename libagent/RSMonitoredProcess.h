#pragma once
// The process monitor's record of one child: its state machine (Resolving,
// Running, Stopping, Killing, Moribund), timers for the run and stop
// time-outs, the optional output pipe and the termination pair. Owned and
// used by RSProcessMonitor on the main thread.
#include "libagent/RSProcessMonitor.h"
#include "libagent/RedirectOutPipe.h"
#include "libagent/RedirectOutPipeCallback.h"
#include "libagent/Timer.h"

class RSMonitoredProcess : public RSProcess, public RedirectOutPipeCallback {
public:
    enum State { Resolving = 0, Running = 1, Stopping = 2, Killing = 3, Moribund = 4 };

    RSMonitoredProcess(RSProcessMonitor* monitor, const RSProcessMonitor::Command& command,
                       RSProcessCallback* callback);
    ~RSMonitoredProcess() override;

    bool processOutput(const void* data, int length) override;
    void pipeGotEOF() override;

    void run(int pid, bool adopted);
    // Ends a record that never started (second -6 or -7).
    void notStarted(int second);
    void stop();
    void kill();
    void stopNow();
    void timerFired();
    // Reaps the child when it has ended; whether the record is still live.
    bool poll(bool notify);
    void detach();
    // The child has been seen ending outside poll (WaitForProcess).
    void endedElsewhere();

    // Waits for pid to end: 0 seconds without limit; false when the time passed.
    static bool waitForProcess(int handle, int seconds, bool adopted);
    static const char* stateName(State state);

    State mState = Resolving;
    RSProcessCallback* mCallback;
    Timer<RSMonitoredProcess> mTimer;
    RSProcessMonitor::Command mCommand;
    RSProcessMonitor* mMonitor;
    unsigned mRunTimeout;
    RSProcessStopper* mStopper;
    bool mTimedOut = false;
    TerminationCause mCause = 0;
    int mCode = 0;
    RedirectOutPipe* mPipe = nullptr;
    // Found already running (mFindRunning): not our child, so not reapable.
    bool mAdopted = false;

private:
    void changeState(State next);
    void end(TerminationCause cause, int second, bool notify);
};
