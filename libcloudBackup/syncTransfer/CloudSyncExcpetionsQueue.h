#pragma once
// The exception types the download side wants to ask the portal about,
// handed from the threads that find failures to the exceptions thread.
// Adding never wakes the consumer: the owner notifies `condition` when its
// change loop has added types and when it stops. Any thread.
#include "fileSync/ExceptionsTypes.h"

#include <boost/thread/condition_variable.hpp>

#include <mutex>
#include <set>
#include <vector>

class CloudSyncExcpetionsQueue {
public:
    void addExceptionTypes(const std::vector<ExceptionsTypes::ExceptionType>& types);
    // Waits once on the condition while the set is empty, then takes every
    // type in ascending order (none when woken with the set still empty).
    std::vector<ExceptionsTypes::ExceptionType> getExceptionsTypes();
    // Wakes a waiting consumer under the queue's lock, so that a wake-up
    // cannot fall between its emptiness check and its wait.
    void notify();

    boost::condition_variable_any condition;

private:
    std::mutex mMutex;
    std::set<ExceptionsTypes::ExceptionType> mTypes;
};
