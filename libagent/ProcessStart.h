#pragma once
// Starting outside programs: a shell line (RSSystem), a program waited for or
// left running, with optional redirections and run-as credentials, plus small
// process utilities. Every start goes through RSDoExecAndWaitArgv, which the
// process monitor also uses without waiting.
//
// Each child gets its own process group, the daemon's environment and SIGINT,
// SIGQUIT and SIGPIPE at their defaults. A descriptor argument of 0 means no
// redirection. Waiting forms return 0 on success and 1 when the child could
// not be started or waited for or was ended by a signal. None throws; all may
// be called from any thread. The child is made with vfork and, until exec,
// makes only async-signal-safe calls with every daemon signal handler reset,
// so starting from a threaded daemon is safe and costs no copy of its
// memory. A program that cannot be executed ends the child with status 127.
#include "common/Users.h"

#include <sys/types.h>

#include <cstdarg>
#include <string>
#include <utility>
#include <vector>

// What a child gets beyond the daemon's own set-up, applied in the child
// only, so the daemon's environment and priority never change.
struct RSExecExtras {
    static constexpr int kKeepNice = -100;
    // Variables set in the child (replacing the daemon's of the same name).
    std::vector<std::pair<std::string, std::string>> env;
    // The child's niceness; kKeepNice inherits the daemon's.
    int nice = kKeepNice;
};

// Where a child's standard input and output go (0: nowhere else), and
// whether its standard error follows its output.
struct RSExecRedirects {
    int fdIn = 0;
    int fdOut = 0;
    bool redirectStderr = false;
};

int RSDoExecAndWaitArgv(const char* program, char* const argv[], RSExecRedirects redirects, bool wait,
                        int* pid, int* status, const posix_credentials* creds, bool findRunning,
                        const RSExecExtras* extras = nullptr);
int RSDoExecAndWaitRedirectErr(const char* program, const char* const* args, int count, int fdIn,
                               int fdOut, bool wait, int* pid, int* status, bool redirectStderr);
int RSDoExecAndWait(const char* program, const char* const* args, int count, int fdIn, int fdOut,
                    bool wait, int* pid, int* status);

// The variadic forms take argument texts after argument 0, ended by a null.
int RSExecAndWait(const char* program, int* status, ...) __attribute__((sentinel));
int RSExecAndCont(const char* program, int* unused, ...) __attribute__((sentinel));
int RSExecAndWaitRedirect(const char* program, int fdIn, int fdOut, int* status, ...)
    __attribute__((sentinel));
// The output file is created 0600 and truncated; a null or unopenable name
// means no redirection for that side.
int RSExecAndWaitRedirectFileName(const char* program, const char* inFile, const char* outFile,
                                  int* status, ...) __attribute__((sentinel));
// As above without waiting; standard error goes to the output file too.
int RSExecAndContRedirectFileName(const char* program, const char* inFile, const char* outFile,
                                  int* unused, ...) __attribute__((sentinel));
int RSExecAndWaitArgv(const char* program, char* const argv[], int* status);
int RSExecAndWaitRedirectArgv(const char* program, int fdIn, int fdOut, char* const argv[],
                              int* status);

// Runs "/bin/sh -c line"; the exit status, or -1 when the shell could not run
// or was ended by a signal.
int RSSystem(const char* line);

// Counts the texts of the list up to the null one (the list is not consumed).
int RSCountExecParams(va_list args);
void RSPrintExecParams(char* const argv[]);

// Non-blocking reap: 0 with the outputs filled when the child has ended,
// 1 when it has not or cannot be waited for.
int RSCollectChildProcess(pid_t pid, int* signalled, int* outPid, int* exitStatus, int* signal);
int RSSignalProcess(pid_t pid, int signal);

// The lowest pid (sorted) or the first found of a running process whose
// executable is exactly `program` (a path), or whose executable's file name
// is `program` (a bare name); 0 when none runs. No shell is involved.
pid_t getProcessId(const char* program, bool sorted);

// pid 0 is the daemon itself. 0 on success, 1 on failure (logged).
int ZVSetProcessPrioriry(pid_t pid, int priority, int* old);

// Sets the calling thread's effective uid, keeping the real one; 0 or -1.
int setThreadEuid(uid_t uid);

// The dry-run switch: while on, every start returns 1 and runs nothing. It is
// deliberately not reachable through program paths, only through this call.
void RSSetExecDryRun(bool on);
bool RSExecDryRun();
