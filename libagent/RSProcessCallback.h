#pragma once
// What the starter of a monitored child implements; called on the main thread.
class RSProcess;

// How a child ended, with the second value of terminated():
//   0  exited by itself: its exit status
//  -1  ended by a signal while running: the signal number
//  -2  stopped by the monitor: -1 stop signal, -2 killed, -3 stopped after the
//      run time-out, -4 killed after it, -5 gone when it was to be signalled
//  -3  never started: -6 the start failed, -7 the run-as user is unknown
using TerminationCause = int;

class RSProcessCallback {
public:
    virtual ~RSProcessCallback() = default;
    virtual void terminated(RSProcess* process, TerminationCause cause, int second) = 0;
    // false pauses reading the child's output until resumeStdOut.
    virtual bool processOutput(const void*, int) { return true; }
};
