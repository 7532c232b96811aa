/*
 * A small state machine under one mutex: arrival and cancellation wake the waiting readers, and
 * each wait ends in one of these two states.
 */
#include "fileSync/RemoteDataStatus.h"

#include "common/Dlog.h"

RemoteDataStatus::RemoteDataStatus(DataAvailability initial) : mState(initial) {}

bool RemoteDataStatus::setDataRequested() {
    std::lock_guard<std::mutex> lock(mMutex);
    // Nothing leads back to DataNotRequested, so at most one caller gets true and does the fetch.
    if (mState != DataNotRequested) return false;
    mState = DataRequested;
    return true;
}

void RemoteDataStatus::setDataAvailable() {
    std::lock_guard<std::mutex> lock(mMutex);
    mState = DataAvailable;
    mChanged.notify_all();
}

void RemoteDataStatus::cancelIfNotAvailable() {
    std::lock_guard<std::mutex> lock(mMutex);
    // Data that has arrived stays available; a late cancel must not take it from readers.
    if (mState == DataAvailable) return;
    mState = DataCancelled;
    mChanged.notify_all();
}

bool RemoteDataStatus::waitForData() {
    std::unique_lock<std::mutex> lock(mMutex);
    if (mState == DataNotRequested) {
        DlogFunc(DLOG_ERROR, "RemoteDataStatus: Tried to wait on data before requesting it\n");
        return false;
    }
    mChanged.wait(lock, [this] { return mState == DataAvailable || mState == DataCancelled; });
    return mState == DataAvailable;
}

DataAvailability RemoteDataStatus::getDataAvailability() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mState;
}
