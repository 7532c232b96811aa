#pragma once
// The database's reader/writer lock over engine contents and registrations.
// A thread that already holds it (shared or exclusive) passes through a
// nested guard without locking again: a /proc supplier may read the
// database, and an engine may be read while its thread stores. A thread
// holding it shared must not ask for it exclusively (there is no upgrade);
// that is checked with an internal-check line.
//
// Threads: any thread; one DataLock per process (the nesting record is per
// thread, not per lock).
#include <shared_mutex>

class DataLock {
public:
    class Shared {
    public:
        explicit Shared(DataLock& lock);
        ~Shared();
        Shared(const Shared&) = delete;
        Shared& operator=(const Shared&) = delete;

    private:
        DataLock& mLock;
        bool mLocked;
    };

    class Exclusive {
    public:
        explicit Exclusive(DataLock& lock);
        ~Exclusive();
        Exclusive(const Exclusive&) = delete;
        Exclusive& operator=(const Exclusive&) = delete;

    private:
        DataLock& mLock;
        bool mLocked;
    };

private:
    std::shared_mutex mMutex;
};
