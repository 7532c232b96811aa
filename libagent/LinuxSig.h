#pragma once
// The daemon's signal set-up, done once on the main thread before the main
// loop runs: SIGTERM stops the loop, SIGCHLD makes the process monitor reap,
// SIGUSR1 writes the stack and state dump reports, fault signals write them
// and abort. A one-second watchdog repairs handlers and masks that something
// else changed, and keeps the file-creation mask at 022.
//
// The handlers only set flags or write with write(2) from buffers prepared at
// set-up, so they are safe on any thread at any time.

// Fills one section of the state dump; the text must live in a static
// buffer and be built without allocation (it is called in signal context).
using DumpSectionFunc = const char* (*)();

// The dump's sections that other modules provide; null leaves one out. The
// agent core sets them before InitLinuxSigHandlers.
struct LinuxSigDumpSources {
    DumpSectionFunc aapiWhoIsRunning = nullptr;
    DumpSectionFunc taskSchedulerWhere = nullptr;
    DumpSectionFunc dbWhere = nullptr;
};
void LinuxSigSetDumpSources(const LinuxSigDumpSources& sources);

// parentPid: a supervising parent process, 0 when there is none.
void InitLinuxSigHandlers(int parentPid);
void TermLinuxSigHandlers();
void LinuxSigStartExiting();
void LinuxSigRebootSystem();
// The signal that stopped the loop (SIGTERM or SIGINT), 0 when none did.
int LinuxSigStopSignal();

// Writes text with write(2) to the open report, else to standard output.
void async_safe_puts(const char* text);
