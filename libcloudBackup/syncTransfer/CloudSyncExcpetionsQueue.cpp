#include "libcloudBackup/syncTransfer/CloudSyncExcpetionsQueue.h"

#include <boost/thread/locks.hpp>

void CloudSyncExcpetionsQueue::addExceptionTypes(const std::vector<ExceptionsTypes::ExceptionType>& types) {
    boost::lock_guard<boost::recursive_mutex> lock(mMutex);
    mTypes.insert(types.begin(), types.end());
}

std::vector<ExceptionsTypes::ExceptionType> CloudSyncExcpetionsQueue::getExceptionsTypes() {
    boost::unique_lock<boost::recursive_mutex> lock(mMutex);
    if (mTypes.empty()) condition.wait(lock);
    std::vector<ExceptionsTypes::ExceptionType> out(mTypes.begin(), mTypes.end());
    mTypes.clear();
    return out;
}

void CloudSyncExcpetionsQueue::notify() {
    boost::lock_guard<boost::recursive_mutex> lock(mMutex);
    condition.notify_all();
}
