#include "libagent/ProcessStart.h"

#include "common/Dlog.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

extern char** environ;

namespace {

// Overlapping waiting calls from several threads ignore SIGINT, SIGQUIT and
// SIGPIPE once and restore them once, like system(3).
std::mutex s_sig_set_mutex;
int s_spawning_refcntr = 0;
struct sigaction s_intr, s_quit, s_pipe;

std::atomic<bool> gDryRun{false};

void beginWaitingCall(sigset_t* oldMask) {
    {
        std::lock_guard<std::mutex> lock(s_sig_set_mutex);
        if (s_spawning_refcntr++ == 0) {
            struct sigaction ignore;
            memset(&ignore, 0, sizeof ignore);
            ignore.sa_handler = SIG_IGN;
            sigemptyset(&ignore.sa_mask);
            if (sigaction(SIGINT, &ignore, &s_intr) != 0 ||
                sigaction(SIGQUIT, &ignore, &s_quit) != 0 ||
                sigaction(SIGPIPE, &ignore, &s_pipe) != 0)
                DlogFunc(DLOG_ERROR, "Exec: cannot ignore interrupt signals, errno %d", errno);
        }
    }
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    int rc = pthread_sigmask(SIG_BLOCK, &chld, oldMask);
    if (rc != 0) DlogFunc(DLOG_ERROR, "Exec: cannot block SIGCHLD, error %d", rc);
}

void endWaitingCall(const sigset_t* oldMask) {
    int rc = pthread_sigmask(SIG_SETMASK, oldMask, nullptr);
    if (rc != 0) DlogFunc(DLOG_ERROR, "Exec: cannot restore the signal mask, error %d", rc);
    std::lock_guard<std::mutex> lock(s_sig_set_mutex);
    if (--s_spawning_refcntr == 0) {
        if (sigaction(SIGINT, &s_intr, nullptr) != 0 || sigaction(SIGQUIT, &s_quit, nullptr) != 0 ||
            sigaction(SIGPIPE, &s_pipe, nullptr) != 0)
            DlogFunc(DLOG_ERROR, "Exec: cannot restore interrupt signals, errno %d", errno);
    }
}

// Everything a child needs up to execve, built before the start because the
// child may not allocate.
struct ChildSetup {
    const char* program;
    char* const* argv;
    char* const* envp;
    RSExecRedirects redirects;
    const posix_credentials* creds;
    // The signal mask the program starts with; null gives it the caller's.
    const sigset_t* mask;
    int nice;
};

// Runs in the vforked child, on the daemon's memory until execve: only
// async-signal-safe calls that write nothing but this frame. The credentials
// go through syscall(2): glibc's setuid family takes the daemon's thread list
// lock and marks its threads for the change. Any failed step ends the child
// with 127 rather than running the program half set up (above all, never as
// root when the run-as user could not be taken on).
[[noreturn]] __attribute__((noinline)) void execChild(const ChildSetup& setup, const sigset_t& mask) {
    // Every signal is blocked here (startChild blocked them), so no handler
    // of the daemon can run in the child: each caught signal goes back to its
    // default before the mask opens. Ignored ones stay ignored, as across
    // execve.
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction current;
        if (sigaction(sig, nullptr, &current) != 0) continue;
        const bool caught = (current.sa_flags & SA_SIGINFO) != 0 ||
                            (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
        if (caught && sigaction(sig, &dfl, nullptr) != 0) _exit(127);
    }
    if (setup.redirects.fdIn != 0 && dup2(setup.redirects.fdIn, STDIN_FILENO) < 0) _exit(127);
    if (setup.redirects.fdOut != 0) {
        if (dup2(setup.redirects.fdOut, STDOUT_FILENO) < 0) _exit(127);
        if (setup.redirects.redirectStderr && dup2(setup.redirects.fdOut, STDERR_FILENO) < 0) _exit(127);
    }
    if (setup.redirects.fdIn > STDERR_FILENO) close(setup.redirects.fdIn);
    if (setup.redirects.fdOut > STDERR_FILENO && setup.redirects.fdOut != setup.redirects.fdIn) close(setup.redirects.fdOut);
    if (const posix_credentials* creds = setup.creds) {
        if (syscall(SYS_setgroups, static_cast<size_t>(creds->ngroups), creds->groups) != 0) _exit(127);
        if (syscall(SYS_setgid, creds->gid) != 0) _exit(127);
        if (syscall(SYS_setuid, creds->uid) != 0) _exit(127);
    }
    if (sigaction(SIGINT, &dfl, nullptr) != 0 || sigaction(SIGQUIT, &dfl, nullptr) != 0 ||
        sigaction(SIGPIPE, &dfl, nullptr) != 0)
        _exit(127);
    if (setpgid(0, 0) != 0) _exit(127);
    // A niceness that cannot be taken leaves the child at the daemon's.
    if (setup.nice != RSExecExtras::kKeepNice) setpriority(PRIO_PROCESS, 0, setup.nice);
    if (sigprocmask(SIG_SETMASK, &mask, nullptr) != 0) _exit(127);
    execve(setup.program, setup.argv, setup.envp);
    _exit(127);
}

// vfork, not fork: the daemon is large, and copying its page tables for a
// child that only calls execve was most of a start's cost. The child has
// made its own group and executed (or ended) when this returns. The pid, or
// -1 with errno.
__attribute__((noinline)) pid_t startChild(const ChildSetup& setup) {
    sigset_t all, callerMask;
    sigfillset(&all);
    int rc = pthread_sigmask(SIG_SETMASK, &all, &callerMask);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    const pid_t child = vfork();
    if (child == 0) execChild(setup, setup.mask ? *setup.mask : callerMask);
    const int vforkErrno = errno;
    // Where vfork runs as a fork (ThreadSanitizer makes it one) this may run
    // before the child made its group: make it here too, so that it exists
    // when this returns. After the child's execve this fails, harmlessly.
    if (child > 0) setpgid(child, child);
    rc = pthread_sigmask(SIG_SETMASK, &callerMask, nullptr);
    if (rc != 0) DlogFunc(DLOG_ERROR, "Exec: cannot restore the signal mask, error %d", rc);
    errno = vforkErrno;
    return child;
}

int waitChild(pid_t child, int* status) {
    int raw = 0;
    for (;;) {
        pid_t got = waitpid(child, &raw, 0);
        if (got == child) break;
        if (got < 0 && errno == EINTR) continue;
        DlogFunc(DLOG_ERROR, "Exec: waiting for process %d failed, errno %d", child, errno);
        return 1;
    }
    if (!WIFEXITED(raw)) return 1;
    if (status) *status = WEXITSTATUS(raw);
    return 0;
}

std::vector<char*> buildArgv(const char* program, const char* const* args, int count) {
    std::vector<char*> argv;
    argv.reserve(static_cast<size_t>(count) + 2);
    argv.push_back(const_cast<char*>(program));
    for (int i = 0; i < count; ++i) argv.push_back(const_cast<char*>(args[i]));
    argv.push_back(nullptr);
    return argv;
}

std::vector<const char*> collectArgs(va_list args) {
    std::vector<const char*> out;
    while (const char* arg = va_arg(args, const char*)) out.push_back(arg);
    return out;
}

// The daemon's environment with the extras' variables in place of its own;
// built before the start, since the child may not allocate.
struct ChildEnv {
    explicit ChildEnv(const RSExecExtras* extras) {
        if (!extras || extras->env.empty()) return;
        for (char** entry = environ; *entry; ++entry) {
            const char* equals = strchr(*entry, '=');
            size_t nameLength = equals ? static_cast<size_t>(equals - *entry) : strlen(*entry);
            bool replaced = false;
            for (const auto& [name, value] : extras->env)
                replaced = replaced || (name.size() == nameLength && name.compare(0, nameLength, *entry, nameLength) == 0);
            if (!replaced) mTexts.emplace_back(*entry);
        }
        for (const auto& [name, value] : extras->env) mTexts.push_back(name + "=" + value);
        for (std::string& text : mTexts) mPointers.push_back(text.data());
        mPointers.push_back(nullptr);
    }
    char* const* get() const { return mPointers.empty() ? environ : mPointers.data(); }

    std::vector<std::string> mTexts;
    std::vector<char*> mPointers;
};

int openRedirect(const char* name, bool forOutput) {
    if (!name) return 0;
    int fd = forOutput ? open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)
                       : open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        DlogFunc(DLOG_WARNING, "Exec: cannot open %s: %s", name, strerror(errno));
        return 0;
    }
    return fd;
}

void closeRedirect(int fd) {
    if (fd > 0 && close(fd) != 0)
        DlogFunc(DLOG_WARNING, "Exec: closing descriptor %d failed, errno %d", fd, errno);
}

int execFileNames(const char* program, const char* inFile, const char* outFile, int* status,
                  bool wait, va_list args) {
    std::vector<const char*> list = collectArgs(args);
    int fdIn = openRedirect(inFile, false);
    int fdOut = openRedirect(outFile, true);
    std::vector<char*> argv = buildArgv(program, list.data(), static_cast<int>(list.size()));
    int result = RSDoExecAndWaitArgv(program, argv.data(), {fdIn, fdOut, !wait}, wait, nullptr, status,
                                     nullptr, false);
    closeRedirect(fdIn);
    closeRedirect(fdOut);
    return result;
}

}  // namespace

int RSDoExecAndWaitArgv(const char* program, char* const argv[], RSExecRedirects redirects, bool wait,
                        int* pid, int* status, const posix_credentials* creds, bool findRunning,
                        const RSExecExtras* extras) {
    if (findRunning) {
        pid_t running = getProcessId(program, true);
        if (running != 0) {
            if (pid) *pid = running;
            return 0;
        }
    }
    if (gDLevel & DBG_PROCESS) RSPrintExecParams(argv);
    if (gDryRun) {
        DlogFunc(DLOG_DEBUG, "4Q2: Not Execusing \"%s\"", program);
        return 1;
    }
    ChildEnv env(extras);
    // A waiting call blocks SIGCHLD here; the program gets the mask from
    // before that.
    sigset_t callerMask;
    if (wait) beginWaitingCall(&callerMask);
    const ChildSetup setup{program, argv, env.get(), redirects, creds,
                           wait ? &callerMask : nullptr, extras ? extras->nice : RSExecExtras::kKeepNice};
    int result = 1;
    const pid_t child = startChild(setup);
    if (child < 0) {
        DlogFunc(DLOG_ERROR, "Exec: cannot start %s: %s", program, strerror(errno));
    } else {
        if (pid) *pid = child;
        result = wait ? waitChild(child, status) : 0;
    }
    if (wait) endWaitingCall(&callerMask);
    return result;
}

int RSDoExecAndWaitRedirectErr(const char* program, const char* const* args, int count, int fdIn,
                               int fdOut, bool wait, int* pid, int* status, bool redirectStderr) {
    std::vector<char*> argv = buildArgv(program, args, count);
    return RSDoExecAndWaitArgv(program, argv.data(), {fdIn, fdOut, redirectStderr}, wait, pid, status, nullptr,
                               false);
}

int RSDoExecAndWait(const char* program, const char* const* args, int count, int fdIn, int fdOut,
                    bool wait, int* pid, int* status) {
    return RSDoExecAndWaitRedirectErr(program, args, count, fdIn, fdOut, wait, pid, status, false);
}

int RSExecAndWait(const char* program, int* status, ...) {
    va_list args;
    va_start(args, status);
    std::vector<const char*> list = collectArgs(args);
    va_end(args);
    return RSDoExecAndWait(program, list.data(), static_cast<int>(list.size()), 0, 0, true,
                           nullptr, status);
}

int RSExecAndCont(const char* program, int* unused, ...) {
    va_list args;
    va_start(args, unused);
    std::vector<const char*> list = collectArgs(args);
    va_end(args);
    return RSDoExecAndWait(program, list.data(), static_cast<int>(list.size()), 0, 0, false,
                           nullptr, nullptr);
}

int RSExecAndWaitRedirect(const char* program, int fdIn, int fdOut, int* status, ...) {
    if (status) *status = 0;
    va_list args;
    va_start(args, status);
    std::vector<const char*> list = collectArgs(args);
    va_end(args);
    return RSDoExecAndWait(program, list.data(), static_cast<int>(list.size()), fdIn, fdOut, true,
                           nullptr, status);
}

int RSExecAndWaitRedirectFileName(const char* program, const char* inFile, const char* outFile,
                                  int* status, ...) {
    va_list args;
    va_start(args, status);
    int result = execFileNames(program, inFile, outFile, status, true, args);
    va_end(args);
    return result;
}

int RSExecAndContRedirectFileName(const char* program, const char* inFile, const char* outFile,
                                  int* unused, ...) {
    va_list args;
    va_start(args, unused);
    int result = execFileNames(program, inFile, outFile, nullptr, false, args);
    va_end(args);
    return result;
}

int RSExecAndWaitArgv(const char* program, char* const argv[], int* status) {
    return RSDoExecAndWaitArgv(program, argv, {}, true, nullptr, status, nullptr, false);
}

int RSExecAndWaitRedirectArgv(const char* program, int fdIn, int fdOut, char* const argv[],
                              int* status) {
    return RSDoExecAndWaitArgv(program, argv, {fdIn, fdOut}, true, nullptr, status, nullptr, false);
}

int RSSystem(const char* line) {
    int status = 0;
    if (RSExecAndWait("/bin/sh", &status, "-c", line, static_cast<const char*>(nullptr)) != 0)
        return -1;
    return status;
}

int RSCountExecParams(va_list args) {
    va_list copy;
    va_copy(copy, args);
    int count = 0;
    while (va_arg(copy, const char*)) ++count;
    va_end(copy);
    return count;
}

void RSPrintExecParams(char* const argv[]) {
    if (!argv || !argv[0]) return;
    DlogFunc(DLOG_DEBUG, "Exec(\"%s\"", argv[0]);
    for (int i = 1; argv[i]; ++i) DlogFunc(DLOG_DEBUG, "\t\"%s\"", argv[i]);
}

int RSCollectChildProcess(pid_t pid, int* signalled, int* outPid, int* exitStatus, int* signal) {
    int raw = 0;
    pid_t got = waitpid(pid, &raw, WNOHANG);
    if (got <= 0) {
        if (got < 0 && errno != ECHILD)
            DlogFunc(DLOG_ERROR, "%s: errno is %d\n", "RSCollectChildProcess", errno);
        return 1;
    }
    bool bySignal = WIFSIGNALED(raw);
    if (signalled) *signalled = bySignal ? 1 : 0;
    if (outPid) *outPid = got;
    if (bySignal) {
        if (signal) *signal = WTERMSIG(raw);
    } else if (exitStatus) {
        *exitStatus = WEXITSTATUS(raw);
    }
    return 0;
}

int RSSignalProcess(pid_t pid, int signal) { return kill(pid, signal) == 0 ? 0 : 1; }

int ZVSetProcessPrioriry(pid_t pid, int priority, int* old) {
    if (old) {
        // getpriority may legitimately return -1, so errno tells failure apart.
        errno = 0;
        int current = getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
        if (current == -1 && errno != 0) {
            DlogFunc(DLOG_WARNING, "Failed to get priority of process %d - errno %d", pid, errno);
            return 1;
        }
        *old = current;
    }
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(pid), priority) != 0) {
        DlogFunc(DLOG_WARNING, "Failed to set priority to process %d - errno %d", pid, errno);
        return 1;
    }
    return 0;
}

void RSSetExecDryRun(bool on) {
    gDryRun = on;
    DlogFunc(DLOG_DEBUG, "4Q2 is %s", on ? "on" : "off");
}

bool RSExecDryRun() { return gDryRun; }
