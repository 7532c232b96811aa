#pragma once
// One reference on a SyncDispatcher, taken when the hold is made and given
// back when it ends, so that a destroyed link lives on until its last
// holder lets go. Move-only; empty when default-made or moved from. Not
// synchronised: the owner guards a shared hold, and should end it outside
// its own locks, since the last release deletes the dispatcher.
#include <utility>

class SyncDispatcher;

class SyncDispatcherHold {
public:
    SyncDispatcherHold() = default;
    explicit SyncDispatcherHold(SyncDispatcher* dispatcher);
    ~SyncDispatcherHold() { release(); }
    SyncDispatcherHold(const SyncDispatcherHold&) = delete;
    SyncDispatcherHold& operator=(const SyncDispatcherHold&) = delete;
    SyncDispatcherHold(SyncDispatcherHold&& other) noexcept : mDispatcher(std::exchange(other.mDispatcher, nullptr)) {}
    SyncDispatcherHold& operator=(SyncDispatcherHold&& other) noexcept {
        if (this != &other) {
            release();
            mDispatcher = std::exchange(other.mDispatcher, nullptr);
        }
        return *this;
    }

    SyncDispatcher* get() const { return mDispatcher; }
    SyncDispatcher* operator->() const { return mDispatcher; }
    explicit operator bool() const { return mDispatcher != nullptr; }
    // Gives the reference to a dispatcher operation that takes it over (one
    // that hands out a sender or receiver); the hold is empty after.
    SyncDispatcher* handOver() { return std::exchange(mDispatcher, nullptr); }

private:
    void release();

    SyncDispatcher* mDispatcher = nullptr;
};
