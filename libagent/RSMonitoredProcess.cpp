/*
 * Follows one monitored process from Resolving through Running, Stopping and Killing to Moribund.
 * run supplies the pid, stop and the timer push the process towards its end, and poll notices that
 * end and records the cause and code. With a pipe and a callback, the end is not looked for until
 * the output has reached end of file. stopNow goes through the same states in one blocking call,
 * without timers or notification. An adopted process is not our child, so it is watched by pid
 * instead of being reaped, and its exit status stays unknown.
 */
#include "libagent/RSMonitoredProcess.h"

#include "common/Dlog.h"
#include "common/ScopedFd.h"
#include "libagent/ProcessStart.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

const int kDefaultStopTimeout = 5;

// Signal 0 only tests for existence. A failure other than ESRCH, such as EPERM, means the process
// is still there.
bool processGone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Readable once the process has ended, our child or not: SIGCHLD cannot be
// counted on, since it may go to another thread or be at its default action.
int openPidFd(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

RSMonitoredProcess::RSMonitoredProcess(RSProcessMonitor* monitor,
                                       const RSProcessMonitor::Command& command,
                                       RSProcessCallback* callback)
    : mCallback(callback),
      mTimer(this, &RSMonitoredProcess::timerFired),
      mCommand(command),
      mMonitor(monitor),
      mRunTimeout(command.mTimeout),
      mStopper(command.mStopper ? command.mStopper : monitor->defaultStopper()) {
    if (command.mRedirectOutput) mPipe = new RedirectOutPipe(this, command.mLineByLine);
}

// The timer goes first, so that it cannot fire into an object being destroyed.
RSMonitoredProcess::~RSMonitoredProcess() {
    mTimer.kill();
    delete mPipe;
}

const char* RSMonitoredProcess::stateName(State state) {
    // Indexed by State, so the order must match the enumeration.
    static const char* const names[] = {"Resolving", "Running", "Stopping", "Killing", "Moribund"};
    return names[state];
}

// Also sets the one timer for the new state: the run limit in Running (0 means none), the
// stopper's limit in Stopping, and no timer in the other states.
void RSMonitoredProcess::changeState(State next) {
    if (gDLevel & DBG_PROCESS)
        DlogFunc(DLOG_DEBUG, "Process Monitor changeState %s->%s. [Process %d (%s)]",
                 stateName(mState), stateName(next), mPid, mCommand.mProgram.c_str());
    mState = next;
    if (next == Running && mRunTimeout != 0)
        mTimer.set(static_cast<int>(mRunTimeout));
    else if (next == Stopping)
        mTimer.set(mStopper ? mStopper->getStopTimeout() : kDefaultStopTimeout);
    else
        mTimer.kill();
}

// Cause 0 comes with an exit status and -1 with a signal number. Cause -2 is a requested stop,
// with -1 for stopped, -2 for killed, -3 and -4 for the same after a run timeout, and -5 when the
// process was already gone. Cause -3 means it was never started.
void RSMonitoredProcess::end(TerminationCause cause, int second, bool notify) {
    mCause = cause;
    mCode = second;
    changeState(Moribund);
    if (notify) mMonitor->setPending();
}

void RSMonitoredProcess::run(int pid, bool adopted) {
    if (mState != Resolving) {
        DlogFunc(DLOG_ERROR, "RSMonitoredProcess::run() called in invalid state %d", mState);
        return;
    }
    // Set before changeState, which logs the pid.
    mPid = pid;
    mAdopted = adopted;
    changeState(Running);
}

void RSMonitoredProcess::notStarted(int second) {
    // Nothing will ever write into the pipe, so its end must not be awaited.
    delete mPipe;
    mPipe = nullptr;
    end(-3, second, true);
}

// Does nothing outside Running, so repeated calls do not restart the stop timer. Without a stopper
// it goes straight to SIGKILL.
void RSMonitoredProcess::stop() {
    if (mState != Running) return;
    if (!mStopper) {
        kill();
        return;
    }
    if (mStopper->do_stop(this)) {
        DlogFunc(DLOG_ERROR, "RSMonitoredProcess::stop() The process (pid=%d) does not exist", mPid);
        end(-2, -5, true);
        return;
    }
    changeState(Stopping);
}

void RSMonitoredProcess::kill() {
    if (RSSignalProcess(mPid, SIGKILL) != 0) {
        DlogFunc(DLOG_ERROR, "RSMonitoredProcess::kill() The process (pid=%d) does not exist", mPid);
        end(-2, -5, true);
        return;
    }
    // No timer runs in Killing; poll finds the end.
    changeState(Killing);
}

void RSMonitoredProcess::timerFired() {
    if (mState == Running) {
        // Has to be set before stop(), so that the end is reported as a timeout. With a run limit
        // of 10 s and a stop limit of 5 s, a process that ignores the stop is killed at 15 s and
        // ends with cause -2, code -4.
        mTimedOut = true;
        stop();
    } else if (mState == Stopping) {
        DlogFunc(DLOG_ERROR, "Process %d (%s) did not stop, killing it.", mPid,
                 mCommand.mProgram.c_str());
        kill();
    } else {
        DlogFunc(DLOG_ERROR, "RSMonitoredProcess::timerFired() at an unexpected state %d", mState);
    }
}

// Blocks until the process is gone or can no longer be waited for. It sets mState directly, since
// changeState would arm timers, and leaves the cause and code unset.
void RSMonitoredProcess::stopNow() {
    mTimer.kill();
    while (mState != Moribund) {
        switch (mState) {
        case Resolving:
            mState = Moribund;
            break;
        case Running:
            if (mStopper) {
                if (mStopper->do_stop(this)) {
                    mState = Moribund;
                    break;
                }
            }
            mState = Stopping;
            break;
        case Stopping: {
            int limit = mStopper ? mStopper->getStopTimeout() : kDefaultStopTimeout;
            // A limit of 0 would mean waiting forever in waitForProcess, so at least one second is
            // used.
            if (waitForProcess(mPid, limit > 0 ? limit : 1, mAdopted)) {
                mState = Moribund;
                break;
            }
            DlogFunc(DLOG_ERROR, "Process %d (%s) did not stop, killing it", mPid,
                     mCommand.mProgram.c_str());
            if (RSSignalProcess(mPid, SIGKILL) != 0) {
                mState = Moribund;
                break;
            }
            mState = Killing;
            break;
        }
        case Killing:
            // SIGKILL has been sent, so this wait has no limit.
            waitForProcess(mPid, 0, mAdopted);
            mState = Moribund;
            break;
        case Moribund:
            break;
        }
    }
}

// Returns true while the process still has to be watched and false once it is Moribund. With
// notify false the monitor is not told of the end.
bool RSMonitoredProcess::poll(bool notify) {
    if (mState == Moribund) return false;
    // All output is delivered first: the end of output reaps.
    if (mPipe && mCallback) return true;
    // While Resolving there is no process yet to check.
    if (mState != Running && mState != Stopping && mState != Killing) return true;
    int signalled = 0, exitStatus = 0, signal = 0;
    if (mAdopted) {
        // An adopted process cannot be reaped, so signalled and exitStatus stay 0 and an end in
        // Running is reported as a normal exit with status 0.
        if (!processGone(mPid)) return true;
    } else if (RSCollectChildProcess(mPid, &signalled, nullptr, &exitStatus, &signal) != 0) {
        return true;
    }
    if (mState == Running)
        end(signalled ? -1 : 0, signalled ? signal : exitStatus, notify);
    else if (mState == Stopping)
        end(-2, mTimedOut ? -3 : -1, notify);
    else
        end(-2, mTimedOut ? -4 : -2, notify);
    return false;
}

bool RSMonitoredProcess::processOutput(const void* data, int length) {
    return mCallback ? mCallback->processOutput(data, length) : true;
}

void RSMonitoredProcess::pipeGotEOF() {
    // Called from inside the pipe, which allows itself to be deleted here.
    delete mPipe;
    // Cleared before poll, which otherwise would go on waiting for output. If the process has
    // closed its output but still runs, poll changes nothing and a later poll finds its end.
    mPipe = nullptr;
    EnterCritical(mMonitor->mLock);
    poll(true);
    LeaveCritical(mMonitor->mLock);
}

void RSMonitoredProcess::detach() {
    // From here on output is dropped, and a remaining pipe no longer holds back the reaping in
    // poll.
    mCallback = nullptr;
    if (mState != Moribund && mStopper && mStopper != mMonitor->defaultStopper()) {
        DlogFunc(DLOG_DEBUG,
                 "Detaching a process (%d) with non-default stop mechanism - I wouldn't know how "
                 "to stop it",
                 mPid);
        // A later stop() now finds no stopper and uses SIGKILL.
        mStopper = nullptr;
    }
}

void RSMonitoredProcess::endedElsewhere() {
    detach();
    end(0, 0, true);
}

// True when the process is gone, false when the time is up or it cannot be watched; 0 seconds
// means no limit. A child is reaped here and its status discarded.
bool RSMonitoredProcess::waitForProcess(int handle, int seconds, bool adopted) {
    const ScopedFd ended(openPidFd(handle));
    if (ended.get() < 0 && errno != ESRCH)
        DlogFunc(DLOG_ERROR, "waitForProcess(): cannot watch process %d (%s)", handle, strerror(errno));
    // A bound on a stop, not a pause: its end makes the caller stop harder.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        if (adopted) {
            if (processGone(handle)) return true;
        } else {
            int raw = 0;
            // Blocks only when there is no pid descriptor to sleep on and no time limit. Otherwise
            // it just checks, and the sleeping is left to poll below.
            pid_t wait_pid = waitpid(handle, &raw, ended.get() < 0 && seconds == 0 ? 0 : WNOHANG);
            if (wait_pid < 0 && errno == EINTR) continue;
            if (wait_pid < 0) {
                if (errno == ECHILD) DlogFunc(DLOG_ERROR, "waitForProcess(): child no longer exist");
                return true;
            }
            if (wait_pid > 0) {
                ZV_ASSERT(wait_pid == handle);
                return true;
            }
        }
        // Without the descriptor a limited wait is this single check, after which the caller moves
        // on to harder means.
        if (ended.get() < 0) return false;
        int timeoutMs = -1;
        if (seconds != 0) {
            // Recomputed on each pass, so an interrupted poll does not extend the limit: with 5 s
            // allowed and 1.2 s gone, 3800 ms remain. After a timeout the loop checks the process
            // once more before giving up here.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            timeoutMs = static_cast<int>(left.count());
        }
        pollfd watch{ended.get(), POLLIN, 0};
        if (::poll(&watch, 1, timeoutMs) < 0 && errno != EINTR) return false;
    }
}
