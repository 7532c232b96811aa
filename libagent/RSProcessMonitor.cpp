/*
 * Starts commands as child processes and carries their records from mProcesses to mTerminated,
 * from which they are reported and deleted. RunProcess lists a record even when the start failed,
 * so a failure reaches the callback by the same Poll as a normal end. Poll moves the records whose
 * poll() returns false under mLock, then runs the callbacks with the lock released. The calls that
 * take a handle look it up by address in these lists first and leave it alone when it is not
 * found.
 */
#include "libagent/RSProcessMonitor.h"

#include "common/Dlog.h"
#include "libagent/ProcessStart.h"
#include "libagent/RSMonitoredProcess.h"
#include "libagent/RSSigProcessStopper.h"
#include "libagent/ServiceDispatcher.h"

#include <unistd.h>

#include <algorithm>
#include <cstdarg>


// Command("ls", "-l", nullptr) gives mProgram "ls" and mArgs {"-l"}; a null program becomes an
// empty string.
RSProcessMonitor::Command::Command(const char* program, ...) : mProgram(program ? program : "") {
    va_list args;
    va_start(args, program);
    while (const char* arg = va_arg(args, const char*)) mArgs.emplace_back(arg);
    va_end(args);
}

RSProcessMonitor::Command::Command(const char* program, const std::vector<std::string>& args)
    : mProgram(program ? program : ""), mArgs(args) {}

RSProcessMonitor::Command::Command(const char* program, const char** argv)
    : mProgram(program ? program : "") {
    // An empty argv has its null at index 0, so the loop from index 1 would read past the end.
    if (!argv || !argv[0]) return;
    for (int i = 1; argv[i]; ++i) mArgs.emplace_back(argv[i]);
}

void RSProcessMonitor::Command::init() {
    // Swapping the two kept fields into a fresh Command resets the rest to the defaults in the
    // class, including fields added later.
    Command cleared;
    cleared.mProgram.swap(mProgram);
    cleared.mArgs.swap(mArgs);
    *this = std::move(cleared);
}

std::string RSProcessMonitor::Command::toString() const {
    if (mProgram.empty()) return "<nop>";
    std::string text = mProgram;
    for (const auto& arg : mArgs) text += " " + arg;
    return text;
}

RSProcessMonitor* RSProcessMonitor::instance() {
    // Lives until the daemon ends.
    static RSProcessMonitor* monitor = new RSProcessMonitor();
    return monitor;
}

RSProcessMonitor::RSProcessMonitor()
    : mDispatcher(ServiceDispatcher::instance()),
      mLock(InitSemaphore(const_cast<char*>("ProcMon"))),
      mDefaultStopper(new RSSigProcessStopper(SIGTERM, 5)) {}

RSProcessMonitor::~RSProcessMonitor() {
    // Records still listed here are deleted without a termination callback.
    for (RSMonitoredProcess* record : mProcesses) delete record;
    for (RSMonitoredProcess* record : mTerminated) {
        DlogFunc(DLOG_ERROR, "RSProcessMonitor termination list is not empty on destruction");
        delete record;
    }
    TermSemaphore(mLock);
    delete mDefaultStopper;
}

int RSProcessMonitor::RunProcess(const Command& command, RSProcessCallback* callback,
                                 RSProcess** out) {
    if (gDLevel & DBG_PROCESS) {
        std::string text = "RunProcess::Generating command: " + command.mProgram;
        for (const auto& arg : command.mArgs) text += " " + arg;
        // Long commands are logged in slices: 450 characters give lines of 200, 200 and 50.
        for (size_t at = 0; at < text.size(); at += 200)
            DlogFunc(DLOG_DEBUG, "%s", text.substr(at, 200).c_str());
    }
    auto* record = new RSMonitoredProcess(this, command, callback);
    // Set before the start is tried, so the starter holds the handle even when the start fails;
    // terminated() later passes the same pointer.
    if (out) *out = record;

    posix_credentials_cxx user;
    posix_credentials creds{};
    // An empty user needs no lookup and counts as resolved. An unknown one skips the start but
    // still goes through the push_back below.
    bool resolved =
        command.mUser.empty() || ZVGetCredsByName(command.mUser.c_str(), user) == 0;
    if (resolved && !command.mUser.empty()) ZVPosixCredentialsCXXtoC(user, creds);
    if (!resolved) record->notStarted(-7);

    // Held until the record is listed, so a thread in WaitForProcess cannot search mProcesses
    // while it is being changed.
    EnterCritical(mLock);
    if (resolved) {
        pid_t running = command.mFindRunning ? getProcessId(command.mProgram.c_str(), true) : 0;
        if (running != 0) {
            // A process that already runs is taken over by its pid instead of starting a second
            // copy.
            record->run(running, true);
        } else if (command.mRedirectOutput && record->mPipe->getWriteFd() < 0) {
            // Without a write end there is nowhere to send the output, so this counts as a failed
            // start.
            record->notStarted(-6);
        } else {
            // The entries point into the strings of command, which must stay unchanged until the
            // start call returns.
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(command.mProgram.c_str()));
            for (const auto& arg : command.mArgs) argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            int fdOut = command.mRedirectOutput ? record->mPipe->getWriteFd() : command.mFdOut;
            int pid = 0;
            int rc = RSDoExecAndWaitArgv(command.mProgram.c_str(), argv.data(),
                                         {command.mFdIn, fdOut, command.mRedirectStderr}, false, &pid, nullptr,
                                         command.mUser.empty() ? nullptr : &creds, false, &command.mExtras);
            // The parent's copy must go, whether or not the start worked: while it is open, the
            // read end never reports the end of output.
            if (record->mPipe) record->mPipe->closeWriteHandle();
            if (rc != 0)
                record->notStarted(-6);
            else
                record->run(pid, false);
        }
    }
    // Failed starts are listed too, because Poll only delivers what it finds here.
    mProcesses.push_back(record);
    if (gDLevel & DBG_PROCESS)
        DlogFunc(DLOG_DEBUG, "Process Monitor running %s as PID %d", command.mProgram.c_str(),
                 record->GetPID());
    LeaveCritical(mLock);
    return 0;
}

int RSProcessMonitor::RunProcess(const char* program, const std::vector<std::string>& args,
                                 RSProcessCallback* callback, RSProcess** out, unsigned timeout,
                                 RSProcessStopper* stopper, const char* user, bool findRunning) {
    // Options without a parameter here, such as output redirection, keep the Command defaults.
    Command command(program, args);
    command.mTimeout = timeout;
    command.mStopper = stopper;
    if (user) command.mUser = user;
    command.mFindRunning = findRunning;
    return RunProcess(command, callback, out);
}

RSMonitoredProcess* RSProcessMonitor::findLive(RSProcess* process) {
    auto it = std::find(mProcesses.begin(), mProcesses.end(), process);
    return it == mProcesses.end() ? nullptr : *it;
}

// Unlike findLive, this also searches the ended records and removes the match, so the caller must
// delete it.
RSMonitoredProcess* RSProcessMonitor::takeRecord(RSProcess* process) {
    auto it = std::find(mProcesses.begin(), mProcesses.end(), process);
    if (it != mProcesses.end()) {
        RSMonitoredProcess* record = *it;
        mProcesses.erase(it);
        return record;
    }
    auto ended = std::find(mTerminated.begin(), mTerminated.end(), process);
    if (ended == mTerminated.end()) return nullptr;
    RSMonitoredProcess* record = *ended;
    mTerminated.erase(ended);
    return record;
}

void RSProcessMonitor::DetachProcess(RSProcess* process) {
    EnterCritical(mLock);
    RSMonitoredProcess* record = findLive(process);
    if (!record) {
        // A record waiting for delivery must not call back either.
        auto ended = std::find(mTerminated.begin(), mTerminated.end(), process);
        if (ended != mTerminated.end()) record = *ended;
    }
    // The record stays in its list, so Poll remains responsible for deleting it.
    if (record)
        record->detach();
    else
        DlogFunc(DLOG_ERROR, "BUG: RSProcessMonitor::DetachProcess could not find a process");
    LeaveCritical(mLock);
}

bool RSProcessMonitor::WaitForProcess(RSProcess* process, int seconds) {
    EnterCritical(mLock);
    RSMonitoredProcess* record = findLive(process);
    // A Moribund record can still be in mProcesses until the next Poll; its end is already known,
    // so there is nothing to wait for.
    bool live = record && record->mState != RSMonitoredProcess::Moribund;
    // Copied under the lock, since Poll may delete the record during the wait.
    int pid = live ? record->GetPID() : 0;
    bool adopted = live && record->mAdopted;
    LeaveCritical(mLock);
    if (!live) {
        DlogFunc(DLOG_DEBUG, "RSProcessMonitor::WaitForProcess could not find a process");
        return true;
    }
    // Without the lock, so that Poll on the main loop goes on meanwhile.
    if (!RSMonitoredProcess::waitForProcess(pid, seconds, adopted)) return false;
    EnterCritical(mLock);
    // Poll may have reaped and delivered it meanwhile; then the handle is gone.
    record = findLive(process);
    // An end that is already recorded must not be replaced by this one.
    if (record && record->mState != RSMonitoredProcess::Moribund) record->endedElsewhere();
    LeaveCritical(mLock);
    return true;
}

void RSProcessMonitor::StopProcess(RSProcess* process) {
    EnterCritical(mLock);
    // A record already waiting in mTerminated is not found, so stopping it does nothing.
    RSMonitoredProcess* record = findLive(process);
    LeaveCritical(mLock);
    if (record) record->stop();
}

void RSProcessMonitor::StopProcessNow(RSProcess* process) {
    EnterCritical(mLock);
    // Taken off the lists first, so that Poll can neither report nor delete it; a termination
    // still waiting for delivery is dropped as well.
    RSMonitoredProcess* record = takeRecord(process);
    LeaveCritical(mLock);
    if (!record) return;
    record->stopNow();
    delete record;
}

void RSProcessMonitor::resumeStdOut(RSProcess* process) {
    EnterCritical(mLock);
    RSMonitoredProcess* record = findLive(process);
    LeaveCritical(mLock);
    if (record && record->mPipe) record->mPipe->resume();
}

void RSProcessMonitor::setPending() {
    // The flag comes before the wake: a loop woken earlier could run Poll, find the flag false and
    // return without reaping.
    mPending = true;
    mDispatcher->wake();
}

void RSProcessMonitor::Poll() {
    // Cleared before the scan, so an end announced during it sets the flag again and gets another
    // Poll.
    if (!mPending.exchange(false)) return;
    EnterCritical(mLock);
    for (auto it = mProcesses.begin(); it != mProcesses.end();) {
        if ((*it)->poll(false)) {
            ++it;
        } else {
            mTerminated.push_back(*it);
            // erase returns the following element, so this branch must not advance the iterator as
            // well.
            it = mProcesses.erase(it);
        }
    }
    LeaveCritical(mLock);
    // One record is taken per round and no iterator is kept across the callback, so a callback may
    // call StopProcessNow for another record and change mTerminated.
    for (;;) {
        EnterCritical(mLock);
        RSMonitoredProcess* record = nullptr;
        if (!mTerminated.empty()) {
            record = mTerminated.front();
            mTerminated.pop_front();
        }
        LeaveCritical(mLock);
        if (!record) break;
        if (gDLevel & DBG_PROCESS)
            DlogFunc(DLOG_DEBUG, "Notifying termination of process %d: cause=%d 2nd=%d",
                     record->GetPID(), record->mCause, record->mCode);
        // The record is in neither list by now, so StopProcessNow on this handle from inside the
        // callback finds nothing and cannot delete it twice.
        if (record->mCallback) record->mCallback->terminated(record, record->mCause, record->mCode);
        delete record;
    }
}
