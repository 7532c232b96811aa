/*
 * Drives one script step at a time through Idle, Running, Clear and back to Idle, with Stopping in
 * between when the time runs out. preOp and postOp request a step, queryStatus refreshes the
 * elapsed time, terminated takes in the child's end, and all of them advance the same state
 * machine. mScriptProc tells it whether a child is alive; the outcome gathers in mErrorText and
 * mAborted until Clear turns it into the result that queryStatus gives once the machine is back in
 * Idle.
 */
#include "agent/localBackup/BackupScriptInstance.h"

#include "agent/localBackup/TrustedScriptFile.h"
#include "common/Dlog.h"
#include "common/StringUtils.h"
#include "common/Uptime.h"
#include "libagent/RSProcessMonitor.h"

#include <fcntl.h>

namespace {

const char* const kStateNames[] = {"Idle", "Running", "Stopping", "Clear"};

}  // namespace

// A limit of zero would make the percentage in queryStatus divide by zero, so it is replaced here.
BackupScriptInstance::BackupScriptInstance(const std::string& scriptsFolder, const std::string& logFolder,
                                           int timeLimit)
    : mScriptsFolder(scriptsFolder), mLogFolder(logFolder), mTimeLimit(timeLimit == 0 ? 10 : timeLimit) {}

BackupScriptInstance::~BackupScriptInstance() {
    // The monitor was given this object as callback and the address of mScriptProc, so a live
    // child must not outlast them.
    if (mScriptProc) RSProcessMonitor::instance()->StopProcessNow(mScriptProc);
}

void BackupScriptInstance::preOp() { request(true); }

void BackupScriptInstance::postOp() {
    mResultStatus = 0;
    request(false);
}

void BackupScriptInstance::request(bool preBackup) {
    // The previous step's child must have ended, since both steps share the one mScriptProc.
    ZV_ASSERT(!mScriptProc);
    mIsPreBackup = preBackup;
    mAborted = false;
    mWantRun = true;
    runStateMachine();
}

void BackupScriptInstance::abort() { mAborted = true; }

void BackupScriptInstance::queryStatus(int& status, std::string& text, int& percent) {
    if (mState == Idle || mState == Clear) {
        status = mResultStatus;
        text = mResultText;
        percent = 100;
        return;
    }
    mElapsed = static_cast<int>(rs_uptime()) - mStartUptime;
    // With a limit of 1200 seconds, 300 elapsed give 25; the remainder keeps an unfinished step
    // below 100, so at 1200 it shows 0.
    percent = (mElapsed * 100 / mTimeLimit) % 100;
    runStateMachine();
    bool running = mState == Running && !mAborted;
    status = running ? 1 : 7;
    text = std::string(running ? "Running" : "Stopping") + " " + stepName() + " script";
}

void BackupScriptInstance::terminated(RSProcess*, TerminationCause cause, int second) {
    // Cleared first, because Running and Stopping move on to Clear only when no child is left.
    mScriptProc = nullptr;
    const char* step = mIsPreBackup ? "pre" : "post";
    switch (cause) {
    case 0:
        if (second != 0) mErrorText = StringUtils::formatString(0, "User defined %s-backup script failed. Exit code: %d", step, second);
        break;
    case -1:
        mErrorText = StringUtils::formatString(0, "User defined %s-backup script crashed with signal %d", step, second);
        break;
    case -2:
        mErrorText = StringUtils::formatString(0, "%s-backup script timed out", mIsPreBackup ? "Pre" : "Post");
        break;
    case -3:
        mErrorText = StringUtils::formatString(0, "Failed running %s-backup script", step);
        break;
    default:
        break;
    }
    runStateMachine();
    changed();
}

void BackupScriptInstance::runStateMachine() {
    // A call arriving from within an enter action returns here; the outer loop takes another step
    // anyway, as changeState has set mStateChanged by then.
    if (mInStateMachine) return;
    mInStateMachine = true;
    // Repeats until a step changes nothing, so a script that is refused before its start passes
    // through Running, Clear and Idle within the one call.
    do {
        mStateChanged = false;
        stepStateMachine();
    } while (mStateChanged);
    mInStateMachine = false;
}

void BackupScriptInstance::stepStateMachine() {
    switch (mState) {
    case Idle:
        if (mWantRun) changeState(Running);
        break;
    case Running:
        if (!mScriptProc)
            changeState(Clear);
        else if (mElapsed > mTimeLimit)
            changeState(Stopping);
        break;
    case Stopping:
        if (!mScriptProc) changeState(Clear);
        break;
    case Clear:
        changeState(Idle);
        break;
    }
}

void BackupScriptInstance::changeState(State next) {
    DlogFunc(DLOG_DEBUG, "BackupScriptInstance changing state %s->%s", kStateNames[mState], kStateNames[next]);
    mState = next;
    mStateChanged = true;
    switch (next) {
    case Running:
        State_Running_Enter();
        break;
    case Stopping:
        State_Stopping_Enter();
        break;
    case Clear:
        State_Clear_Enter();
        break;
    case Idle:
        break;
    }
}

void BackupScriptInstance::State_Running_Enter() {
    mStartUptime = static_cast<int>(rs_uptime());
    mElapsed = 0;
    runScript();
}

void BackupScriptInstance::State_Stopping_Enter() { RSProcessMonitor::instance()->StopProcess(mScriptProc); }

void BackupScriptInstance::State_Clear_Enter() {
    // An abort outranks a script error when both are set.
    if (mAborted) {
        mResultStatus = 8;
        mResultText = "Stopped by the user";
    } else if (!mErrorText.empty()) {
        mResultStatus = 6;
        mResultText = mErrorText;
    } else {
        mResultStatus = 5;
        mResultText.clear();
    }
    // Without this, Idle would start the same step again at once.
    mWantRun = false;
    mErrorText.clear();
    mAborted = false;
}

// The script runs from the descriptor that passed the trust checks; the
// descriptor is inherited by this one child only for the start.
void BackupScriptInstance::runScript() {
    const std::string step = stepName();
    std::string why;
    ScopedFd script = TrustedScriptFile::open(mScriptsFolder, step + ".sh", why);
    if (script.get() < 0) {
        DlogFunc(DLOG_ERROR, "BackupScriptInstance: %s script not run: %s", step.c_str(), why.c_str());
        mErrorText = StringUtils::formatString(0, "User defined %s script is not trusted", step.c_str());
        return;
    }
    DlogFunc(DLOG_INFO, "Running %s/%s.sh (SHA-256 %s)", mScriptsFolder.c_str(), step.c_str(),
             TrustedScriptFile::sha256(script.get()).c_str());
    ScopedFd log = TrustedScriptFile::openLog(mLogFolder, step + ".log");
    RSProcessMonitor::Command command("/bin/sh", {"/dev/fd/" + std::to_string(script.get())});
    // Without a log file the script still runs, its output left unredirected.
    if (log.get() >= 0) {
        command.mFdOut = log.get();
        command.mRedirectStderr = true;
    }
    // Close-on-exec has to be off during the start, or the child would have no such number under
    // /dev/fd when sh opens the script.
    if (fcntl(script.get(), F_SETFD, 0) != 0) {
        mErrorText = StringUtils::formatString(0, "Failed running %s script", step.c_str());
        return;
    }
    RSProcessMonitor::instance()->RunProcess(command, this, &mScriptProc);
    fcntl(script.get(), F_SETFD, FD_CLOEXEC);
}
