/*
 * Keeps the types in a set under one mutex, so a type reported twice is handed out once, and
 * empties it in the same locked step that copies it, so no type is lost between the two.
 */
#include "libcloudBackup/syncTransfer/CloudSyncExcpetionsQueue.h"

#include <mutex>

void CloudSyncExcpetionsQueue::addExceptionTypes(const std::vector<ExceptionsTypes::ExceptionType>& types) {
    std::lock_guard<std::mutex> lock(mMutex);
    mTypes.insert(types.begin(), types.end());
}

std::vector<ExceptionsTypes::ExceptionType> CloudSyncExcpetionsQueue::getExceptionsTypes() {
    std::unique_lock<std::mutex> lock(mMutex);
    if (mTypes.empty()) condition.wait(lock);
    std::vector<ExceptionsTypes::ExceptionType> out(mTypes.begin(), mTypes.end());
    mTypes.clear();
    return out;
}

void CloudSyncExcpetionsQueue::notify() {
    std::lock_guard<std::mutex> lock(mMutex);
    condition.notify_all();
}
