/*
 * Starts and joins pthreads, records which thread is the main one, and keeps a small table of
 * thread names. BeginThread narrows the caller's signal mask around the creation, so the new
 * thread inherits that mask. The main-thread record is a pair of atomics read without a lock,
 * while the name table is shared under one mutex and reached through slotOf, which finds or
 * assigns the thread's slot.
 */
#include "common/Threads.h"

#include "common/Dlog.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace {
// Fault and alarm signals stay deliverable so a crash is still reported.
const int kUnblocked[] = {SIGILL, SIGABRT, SIGFPE, SIGSEGV, SIGALRM,
#ifdef SIGEMT
                          SIGEMT,
#endif
};

sigset_t makeAllBlocked() {
    sigset_t set;
    // Starts from the full set and takes the exceptions out, so a signal not listed in kUnblocked
    // ends up blocked.
    sigfillset(&set);
    for (int sig : kUnblocked) sigdelset(&set, sig);
    return set;
}

// Tells whether sMainThread has been filled in, since a ThreadId has no portable value meaning
// none.
std::atomic<bool> sMainSet{false};
std::atomic<ThreadId> sMainThread{};

constexpr int kNameSlots = 10;
constexpr size_t kNameMax = 15;
struct NameSlot {
    ThreadId thread;
    bool used;
    char name[kNameMax + 1];
};
std::mutex sNameMutex;
// Guarded by sNameMutex. A slot's thread and name mean something only once used is true.
NameSlot sNames[kNameSlots];

// Caller holds sNameMutex. Free slots are taken from the top down.
int slotOf(ThreadId thread) {
    for (int i = 0; i < kNameSlots; ++i)
        if (sNames[i].used && pthread_equal(sNames[i].thread, thread)) return i;
    // Reached only when the thread has no slot yet: the first thread to ask gets slot 9, the tenth
    // slot 0, and an eleventh -1.
    for (int i = kNameSlots - 1; i >= 0; --i) {
        if (!sNames[i].used) {
            sNames[i].used = true;
            sNames[i].thread = thread;
            sNames[i].name[0] = '\0';
            return i;
        }
    }
    return -1;
}
}  // namespace

const sigset_t& allBlockedSignals() {
    static const sigset_t set = makeAllBlocked();
    return set;
}

int block_all_signals(sigset_t* old) {
    int rc = pthread_sigmask(SIG_SETMASK, &allBlockedSignals(), old);
    if (rc != 0) DlogFunc(DLOG_ERROR, "block_all_signals: pthread_sigmask failed: %s\n", strerror(rc));
    return rc;
}

int restore_signals(const sigset_t* set) {
    int rc = pthread_sigmask(SIG_SETMASK, set, nullptr);
    if (rc != 0) DlogFunc(DLOG_ERROR, "restore_signals: pthread_sigmask failed: %s\n", strerror(rc));
    return rc;
}

ThreadId BeginThread(void* (*start)(void*), void* arg, int detached) {
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc == 0 && detached == 1) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    ThreadId thread{};
    if (rc == 0) {
        sigset_t old;
        // A new thread inherits its creator's mask, so the signals are blocked before
        // pthread_create; blocking them inside the thread would leave a gap at its start. The old
        // mask comes back whether or not the creation succeeded.
        rc = block_all_signals(&old);
        if (rc == 0) {
            rc = pthread_create(&thread, &attr, start, arg);
            restore_signals(&old);
        }
        pthread_attr_destroy(&attr);
    }
    if (rc != 0) {
        DlogFunc(DLOG_ERROR, "BeginThread: failed to create a thread, error=%d\n", rc);
        return ThreadId{};
    }
    return thread;
}

int CloseThread(ThreadId thread) {
    int rc = pthread_join(thread, nullptr);
    if (rc != 0) DlogFunc(DLOG_ERROR, "CloseThread: join failed: %s\n", strerror(rc));
    return rc;
}

int KillThread(ThreadId thread, int sig) { return pthread_kill(thread, sig); }

void StopThread() { pthread_exit(nullptr); }

ThreadId getCurrentThread() { return pthread_self(); }

void setMainThread() {
    sMainThread.store(pthread_self(), std::memory_order_relaxed);
    // Stored after the id with release order, so a thread that sees the flag through the acquire
    // load in isMainThread also sees the id.
    sMainSet.store(true, std::memory_order_release);
}

ThreadId getMainThread() { return sMainThread.load(std::memory_order_relaxed); }

int isMainThread() {
    if (!sMainSet.load(std::memory_order_acquire)) return 1;
    return pthread_equal(sMainThread.load(std::memory_order_relaxed), pthread_self()) ? 1 : 0;
}

void SetThreadName(const char* name) {
    std::lock_guard<std::mutex> guard(sNameMutex);
    int slot = slotOf(pthread_self());
    if (slot < 0) return;
    // Copies at most 15 characters and treats null as an empty name. strncpy adds no terminator
    // when the name fills that length, hence the next line.
    strncpy(sNames[slot].name, name ? name : "", kNameMax);
    sNames[slot].name[kNameMax] = '\0';
}

const char* GetThreadName() {
    std::lock_guard<std::mutex> guard(sNameMutex);
    // Asking for a name also takes a slot when the caller has none; the name is then empty.
    int slot = slotOf(pthread_self());
    return slot < 0 ? "" : sNames[slot].name;
}

int get_stack_num(ThreadId thread) {
    std::lock_guard<std::mutex> guard(sNameMutex);
    return slotOf(thread);
}
