/*
 * Builds a recursive lock from a semaphore with one place, an owner and a depth. The first entry
 * takes the semaphore and records the owner, further entries by that thread only raise the depth,
 * and the last leave gives the semaphore back.
 */
#include "common/CriticalSection.h"

#include "common/Dlog.h"

#include <cerrno>
#include <cstring>
#include <new>

CriticalSection* InitSemaphore(char* name) {
    CriticalSection* section = new (std::nothrow) CriticalSection;
    if (!section) return nullptr;
    section->name = name;
    section->owned = false;
    section->depth = 0;
    if (sem_init(&section->sem, 0, 1) != 0) {
        DlogFunc(DLOG_ERROR, "InitSemaphore %s: sem_init failed: %s\n", name ? name : "",
                 strerror(errno));
        delete section;
        return nullptr;
    }
    return section;
}

void TermSemaphore(CriticalSection* section) {
    if (!section) return;
    if (sem_destroy(&section->sem) != 0)
        DlogFunc(DLOG_ERROR, "TermSemaphore: sem_destroy failed: %s\n", strerror(errno));
    delete section;
}

int EnterCritical(CriticalSection* section) {
    // The acquire pairs with the release in EnterCritical: whoever sees owned set by a new owner
    // also sees that owner's id. Otherwise a thread could match its own old id and walk in.
    bool mine = section->owned.load(std::memory_order_acquire) &&
                pthread_equal(section->owner.load(std::memory_order_relaxed), pthread_self());
    if (!mine) {
        // A signal can interrupt the wait without the semaphore being taken, so it starts again.
        while (sem_wait(&section->sem) != 0) {
            if (errno != EINTR) {
                DlogFunc(DLOG_ERROR, "EnterCritical %s: sem_wait failed: %s\n",
                         section->name ? section->name : "", strerror(errno));
                break;
            }
        }
        section->owner.store(pthread_self(), std::memory_order_relaxed);
        section->owned.store(true, std::memory_order_release);
    }
    ++section->depth;
    return 0;
}

void LeaveCritical(CriticalSection* section) {
    if (--section->depth > 0) return;
    // Cleared before the post; afterwards it could wipe out the flag the next owner has just set.
    section->owned.store(false, std::memory_order_release);
    if (sem_post(&section->sem) != 0)
        DlogFunc(DLOG_ERROR, "LeaveCritical %s: sem_post failed: %s\n",
                 section->name ? section->name : "", strerror(errno));
}
