/*
 * Connects process signals to the main loop and writes diagnostic reports from signal context.
 * InitLinuxSigHandlers fills the shared globals and report paths first and installs the handlers
 * last, because the handlers read those globals. SIGTERM, SIGINT and SIGCHLD only leave a mark
 * that the loop acts on later, while SIGUSR1 and the fault signals write both report files on the
 * spot. Every second a watchdog compares the installed actions and the signal mask with the
 * expected ones and, after repeated findings, installs them again. TermLinuxSigHandlers puts the
 * saved actions back and takes the watchdog off the loop.
 */
#include "libagent/LinuxSig.h"

#include "common/AgentVersion.h"
#include "common/Dlog.h"
#include "common/FSUtils.h"
#include "common/Paths.h"
#include "libagent/IdleServiceHandler.h"
#include "libagent/RSProcessMonitor.h"
#include "libagent/ServiceDispatcher.h"

#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Files and folders are never created writable for others; private ones get
// explicit modes on top.
const mode_t kUmask = 022;
const int kWatchedSignals[] = {SIGCHLD, SIGTERM, SIGUSR1, SIGINT};

class SigServiceHandler : public IdleServiceHandler {
public:
    SigServiceHandler() { setInterval(1); }
    void IdleHandler() override;
};

// 0 means no parent. Each kill() tests for it, because pid 0 would signal every process of our own
// process group.
int gParentPid = 0;
RSProcessMonitor* gMonitor = nullptr;
ServiceDispatcher* gDispatcher = nullptr;
LinuxSigDumpSources gSources;
SigServiceHandler* gWatchdog = nullptr;
// The mask the main thread should have, worked out once at set-up: the handled signals unblocked,
// SIGUSR2 blocked. Repairs apply it again.
sigset_t gSetupMask;
struct sigaction gOldChld, gOldTerm, gOldUsr1, gOldInt;
// A job started in the background keeps SIGINT ignored, as the shell meant.
bool gHandleInt = false;
volatile sig_atomic_t gStopSignal = 0;
// Watchdog ticks that found a change since the handlers were last installed.
int gErrorCount = 0;
// Descriptor of the report being written; 0 means none, and async_safe_puts then uses standard
// output.
volatile sig_atomic_t gDumpFd = 0;
// Prepared at set-up: nothing may be built inside a handler.
char gReportDir[PATH_MAX];
char gStackFile[PATH_MAX];
char gDumpFile[PATH_MAX];

// Goes on after a partial write or an interruption by a signal; any other failure drops the rest
// silently, as a handler has nobody to report to.
void writeAll(int fd, const char* text) {
    size_t left = strlen(text);
    while (left > 0) {
        ssize_t n = write(fd, text, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        left -= static_cast<size_t>(n);
    }
}

// Decimal text of n into buf (at least 12 bytes), without stdio.
const char* decimal(long n, char* buf, size_t size) {
    char* at = buf + size - 1;
    *at = '\0';
    bool negative = n < 0;
    // Negating in unsigned arithmetic also works for the lowest long, whose positive value does
    // not fit a long.
    unsigned long v = negative ? 0UL - static_cast<unsigned long>(n) : static_cast<unsigned long>(n);
    // Digits are laid down from the end backwards: 207 writes 7, 0, 2. Stopping at buf + 1 keeps
    // one byte free for the minus sign.
    do {
        *--at = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v && at > buf + 1);
    if (negative) *--at = '-';
    return at;
}

// The debug trace line "LinuxSig:<line> <function> <path>", written directly.
void traceWritten(int line, const char* function, const char* path) {
    if (gDLevel < DLOG_DEBUG) return;
    char num[24];
    writeAll(STDERR_FILENO, "LinuxSig:");
    writeAll(STDERR_FILENO, decimal(line, num, sizeof num));
    writeAll(STDERR_FILENO, " ");
    writeAll(STDERR_FILENO, function);
    writeAll(STDERR_FILENO, " ");
    writeAll(STDERR_FILENO, path);
    writeAll(STDERR_FILENO, "\n");
}

// Runs before each report, so a folder removed since set-up comes back; one that already exists is
// the normal case.
void makeReportDir() {
    if (mkdir(gReportDir, 0700) != 0 && errno != EEXIST) {
        writeAll(STDERR_FILENO, "ERROR! Failed creating directory at ");
        writeAll(STDERR_FILENO, gReportDir);
        writeAll(STDERR_FILENO, "\n");
    }
}

// A new report replaces the old one whole.
int openReport(const char* path) {
    // O_NOFOLLOW makes the open fail when the file name is a symbolic link, so a link cannot
    // redirect the truncation to another file.
    return open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
}

void printStack() {
    makeReportDir();
    int fd = openReport(gStackFile);
    if (fd < 0) {
        writeAll(STDERR_FILENO, "ERROR! Could not open file to dump stuck trace!\n");
        return;
    }
    gDumpFd = fd;
    writeAll(fd, getVersionStr());
    writeAll(fd, "\n");
    void* frames[40];
    int count = backtrace(frames, 40);
    // Writes straight to the descriptor; backtrace_symbols would allocate its result, which could
    // deadlock if the signal interrupted malloc.
    backtrace_symbols_fd(frames, count, fd);
    gDumpFd = 0;
    close(fd);
    traceWritten(__LINE__, "printStack", gStackFile);
}

void LinuxSigDumpLogs(const char* text) {
    makeReportDir();
    int fd = openReport(gDumpFile);
    if (fd < 0) {
        writeAll(STDERR_FILENO, "ERROR! Could not open file to dump the signal handler state!\n");
        return;
    }
    // From here until it is set back to 0, async_safe_puts writes into this report.
    gDumpFd = fd;
    if (text) async_safe_puts(text);
    async_safe_puts("code version: ");
    async_safe_puts(getVersionStr());
    async_safe_puts("\n");
    async_safe_puts(gDispatcher->whereWeAreAt());
    for (DumpSectionFunc section :
         {gSources.aapiWhoIsRunning, gSources.taskSchedulerWhere, gSources.dbWhere})
        if (section) async_safe_puts(section());
    async_safe_puts("\n\n---END OF FILE---\n");
    gDumpFd = 0;
    close(fd);
    traceWritten(__LINE__, "LinuxSigDumpLogs", gDumpFile);
}

// Reaping is left to Poll(), which the main loop calls through CheckLinuxSignals.
void LinuxSigchldHandler(int) { gMonitor->setPending(); }

// Serves SIGTERM and SIGINT alike; the number is kept so that LinuxSigStopSignal can tell which
// one came.
void LinuxSigtermHandler(int sig) {
    gStopSignal = sig;
    gDispatcher->mRun = false;
}

void LinuxSigusr1Handler(int) {
    // The interrupted code may be about to read errno, which the writes below can change.
    int saved = errno;
    printStack();
    LinuxSigDumpLogs(nullptr);
    if (gParentPid) kill(gParentPid, SIGUSR1);
    errno = saved;
}

// For signal 11 the state dump starts with "*** SIGNAL 11 ***". The process does not survive this
// handler.
void LinuxFaultHandler(int sig) {
    char num[24];
    char heading[64] = "*** SIGNAL ";
    strcat(heading, decimal(sig, num, sizeof num));
    strcat(heading, " ***\n");
    printStack();
    LinuxSigDumpLogs(heading);
    // SIGABRT also leads to this handler, so without the default action abort() would enter it
    // again instead of ending the process.
    signal(SIGABRT, SIG_DFL);
    abort();
}

void install(int sig, void (*handler)(int), struct sigaction* old) {
    struct sigaction act;
    memset(&act, 0, sizeof act);
    act.sa_handler = handler;
    sigemptyset(&act.sa_mask);
    if (sigaction(sig, &act, old) != 0)
        DlogFunc(DLOG_ERROR, "LinuxSig: cannot install the handler of signal %d, errno %d", sig, errno);
}

// Without flags: calls interrupted by these signals fail with EINTR, which
// the main loop expects. saveOld keeps the actions found at set-up only.
void InstallSigHandlers(bool saveOld) {
    install(SIGCHLD, LinuxSigchldHandler, saveOld ? &gOldChld : nullptr);
    install(SIGTERM, LinuxSigtermHandler, saveOld ? &gOldTerm : nullptr);
    install(SIGUSR1, LinuxSigusr1Handler, saveOld ? &gOldUsr1 : nullptr);
    if (gHandleInt) install(SIGINT, LinuxSigtermHandler, saveOld ? &gOldInt : nullptr);
    // The earlier actions of these signals are not saved, so TermLinuxSigHandlers leaves the fault
    // handler in place.
    for (int sig : {SIGILL, SIGABRT, SIGFPE, SIGSEGV}) install(sig, LinuxFaultHandler, nullptr);
    // With SIGPIPE ignored, writing to a connection the peer has closed fails with EPIPE instead
    // of ending the daemon; ignoring SIGHUP lets it outlive its terminal.
    for (int sig : {SIGPIPE, SIGHUP}) install(sig, SIG_IGN, nullptr);
    int rc = pthread_sigmask(SIG_SETMASK, &gSetupMask, nullptr);
    if (rc != 0) DlogFunc(DLOG_ERROR, "LinuxSig: cannot set the signal mask, error %d", rc);
    gErrorCount = 0;
}

void CheckLinuxSignals() { gMonitor->Poll(); }

void (*ourHandler(int sig))(int) {
    switch (sig) {
    case SIGCHLD:
        return LinuxSigchldHandler;
    case SIGTERM:
    case SIGINT:
        return LinuxSigtermHandler;
    default:
        return LinuxSigusr1Handler;
    }
}

void SigServiceHandler::IdleHandler() {
    if (gParentPid) kill(gParentPid, SIGUSR1);
    // umask() can only be read by setting it, so this one call both detects a change and repairs
    // it.
    if (umask(kUmask) != kUmask) DlogFunc(DLOG_ERROR, "BUG: someone has modified umask");
    bool modified = false;
    for (int sig : kWatchedSignals) {
        // An inherited SIGINT that was ignored was never given our handler, so comparing it would
        // report a change on every tick.
        if (sig == SIGINT && !gHandleInt) continue;
        struct sigaction current;
        // A failed query counts as a change too.
        if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler == ourHandler(sig)) continue;
        DlogFunc(DLOG_ERROR, "BUG: The %s handler was modified",
                 sig == SIGCHLD   ? "SIGCHLD"
                 : sig == SIGTERM ? "SIGTERM"
                 : sig == SIGINT  ? "SIGINT"
                                  : "SIGUSR1");
        modified = true;
    }
    sigset_t mask;
    // With a null new set the call only reads the mask; SIG_BLOCK has no effect.
    if (pthread_sigmask(SIG_BLOCK, nullptr, &mask) == 0 &&
        (sigismember(&mask, SIGTERM) || sigismember(&mask, SIGCHLD) || sigismember(&mask, SIGUSR1) ||
         (gHandleInt && sigismember(&mask, SIGINT)))) {
        DlogFunc(DLOG_ERROR, "BUG: The signal mask was modified");
        modified = true;
    }
    // The first two ticks with a finding (count 0 and 1) only log. The third sees 2 and repairs,
    // and the installation sets the count back to 0. Ticks without a finding leave the count as it
    // is.
    if (!modified || gErrorCount++ < 2) return;
    InstallSigHandlers(false);
    // A child may have ended while SIGCHLD was lost.
    gMonitor->setPending();
    gMonitor->Poll();
}

}  // namespace

void LinuxSigSetDumpSources(const LinuxSigDumpSources& sources) { gSources = sources; }

void InitLinuxSigHandlers(int parentPid) {
    umask(kUmask);
    gParentPid = parentPid;
    // Both pointers must be set before InstallSigHandlers, because a signal can arrive as soon as
    // its handler is in place.
    gMonitor = RSProcessMonitor::instance();
    gDispatcher = ServiceDispatcher::instance();
    gWatchdog = new SigServiceHandler();
    gDispatcher->registerIdleHandler(gWatchdog);
    gDispatcher->setAuxLoopFunction(CheckLinuxSignals);

    std::string dir = Paths::get(PathId::ReportTmpDir);
    snprintf(gReportDir, sizeof gReportDir, "%s", dir.c_str());
    snprintf(gStackFile, sizeof gStackFile, "%s/stackTrace.txt", dir.c_str());
    snprintf(gDumpFile, sizeof gDumpFile, "%s/sigHndlrDump.txt", dir.c_str());
    if (!FSUtils::mkDir(gReportDir, 0700, true) && errno != EEXIST)
        DlogFunc(DLOG_ERROR, "ERROR! Failed creating directory at %s", gReportDir);
    // Both load lazily on first use; a fault handler must find them ready.
    getVersionStr();
    void* frame[1];
    backtrace(frame, 1);

    struct sigaction inherited;
    // Must be read before our own handler is installed; SIGINT is taken over only if it was not
    // ignored at start.
    gHandleInt = sigaction(SIGINT, nullptr, &inherited) == 0 && inherited.sa_handler != SIG_IGN;
    gStopSignal = 0;
    int rc = pthread_sigmask(SIG_SETMASK, nullptr, &gSetupMask);
    if (rc != 0) DlogFunc(DLOG_ERROR, "LinuxSig: cannot read the signal mask, error %d", rc);
    // A blocked signal mask is inherited across exec, so the handled signals are unblocked
    // explicitly, or their handlers might never run.
    for (int sig : kWatchedSignals)
        if (sig != SIGINT || gHandleInt) sigdelset(&gSetupMask, sig);
    // SIGUSR2 gets no handler here, and its default action would end the process.
    sigaddset(&gSetupMask, SIGUSR2);
    InstallSigHandlers(true);
}

void TermLinuxSigHandlers() {
    int rc = pthread_sigmask(SIG_SETMASK, &gSetupMask, nullptr);
    if (rc != 0) DlogFunc(DLOG_ERROR, "LinuxSig: cannot set the signal mask, error %d", rc);
    if (sigaction(SIGCHLD, &gOldChld, nullptr) != 0 || sigaction(SIGTERM, &gOldTerm, nullptr) != 0 ||
        sigaction(SIGUSR1, &gOldUsr1, nullptr) != 0 ||
        (gHandleInt && sigaction(SIGINT, &gOldInt, nullptr) != 0))
        DlogFunc(DLOG_ERROR, "LinuxSig: cannot restore the signal actions, errno %d", errno);
    if (gWatchdog) {
        gDispatcher->unregisterIdleHandler(gWatchdog);
        delete gWatchdog;
        gWatchdog = nullptr;
    }
    // The loop stops calling Poll() through this module from here on.
    gDispatcher->setAuxLoopFunction(nullptr);
}

void LinuxSigStartExiting() {
    if (gParentPid) kill(gParentPid, SIGUSR1);
}

void LinuxSigRebootSystem() {
    if (gParentPid) kill(gParentPid, SIGUSR2);
}

int LinuxSigStopSignal() { return gStopSignal; }

void async_safe_puts(const char* text) { writeAll(gDumpFd ? gDumpFd : STDOUT_FILENO, text); }
