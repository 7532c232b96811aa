#pragma once
// The recursive critical section of the process monitor: the owning thread
// may enter again and must leave as often as it entered. Any thread may
// enter; only the owner leaves.
#include <semaphore.h>

#include <atomic>

#include "common/Threads.h"

struct CriticalSection {
    char* name;  // the caller's text, not copied
    std::atomic<bool> owned;
    std::atomic<ThreadId> owner;
    int depth;
    sem_t sem;
};

// Null when memory or the semaphore cannot be had.
CriticalSection* InitSemaphore(char* name);
void TermSemaphore(CriticalSection* section);
int EnterCritical(CriticalSection* section);
void LeaveCritical(CriticalSection* section);
