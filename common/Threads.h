#pragma once
// Starting, joining and naming threads, and the main-thread record. Threads
// started here run with every signal blocked but the fault and alarm ones, so
// SIGCHLD, SIGTERM and SIGUSR1 are delivered to the main thread. The
// main-thread record is written by the main loop when it starts; everything
// else may be called from any thread.
#include <pthread.h>
#include <signal.h>

using ThreadId = pthread_t;

// detached == 1 creates a detached thread, anything else a joinable one.
// Returns 0 when the thread could not be created.
ThreadId BeginThread(void* (*start)(void*), void* arg, int detached);
// Joins the thread; its result is dropped.
int CloseThread(ThreadId thread);
int KillThread(ThreadId thread, int sig);
[[noreturn]] void StopThread();
ThreadId getCurrentThread();

void setMainThread();
ThreadId getMainThread();
// 1 on every thread until setMainThread() ran, then whether the caller is it.
int isMainThread();

// Switches the calling thread to the all-blocked mask, keeping the old one.
int block_all_signals(sigset_t* old);
int restore_signals(const sigset_t* set);
// The mask that threads started here run with.
const sigset_t& allBlockedSignals();

// Blocks every signal of the calling thread while it lives, so that threads
// created meanwhile start with the all-blocked mask.
class SignalsBlockedScope {
public:
    SignalsBlockedScope() { block_all_signals(&mOld); }
    ~SignalsBlockedScope() { restore_signals(&mOld); }
    SignalsBlockedScope(const SignalsBlockedScope&) = delete;
    SignalsBlockedScope& operator=(const SignalsBlockedScope&) = delete;

private:
    sigset_t mOld;
};

// Ten name slots, handed out on first use and never given back.
void SetThreadName(const char* name);
// "" when the caller has no slot and none is free.
const char* GetThreadName();
// The thread's slot (assigning one), or -1 when all are taken.
int get_stack_num(ThreadId thread);
