// The exception-type hand-off between the download side's threads.
#include "libcloudBackup/syncTransfer/CloudSyncExcpetionsQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using Types = std::vector<ExceptionsTypes::ExceptionType>;

TEST(CloudSyncExcpetionsQueueTest, TypesComeOnceInAscendingOrderAndEmptyTheQueue) {
    CloudSyncExcpetionsQueue queue;
    queue.addExceptionTypes({ExceptionsTypes::VersionConflict, ExceptionsTypes::FileLocked});
    queue.addExceptionTypes({ExceptionsTypes::FileLocked, ExceptionsTypes::Temporary});
    // Not empty: no wait.
    EXPECT_EQ(queue.getExceptionsTypes(),
              (Types{ExceptionsTypes::Temporary, ExceptionsTypes::FileLocked, ExceptionsTypes::VersionConflict}));
    queue.addExceptionTypes({ExceptionsTypes::CaseConflict});
    EXPECT_EQ(queue.getExceptionsTypes(), Types{ExceptionsTypes::CaseConflict});
}

TEST(CloudSyncExcpetionsQueueTest, AnEmptyQueueWaitsForTheOwnersNoticeAndAnswersNothing) {
    CloudSyncExcpetionsQueue queue;
    queue.addExceptionTypes({ExceptionsTypes::NoDiskSpaceAvailable});
    Types first;
    Types second{ExceptionsTypes::Range};
    std::atomic<bool> done{false};
    std::thread consumer([&] {
        first = queue.getExceptionsTypes();
        second = queue.getExceptionsTypes();
        done = true;
    });
    // The second take finds the queue empty and waits; the owner's notice
    // (as at a stop) ends the wait with nothing to ask for. Notices before
    // the consumer waits are simply repeated.
    while (!done) {
        queue.notify();
        std::this_thread::yield();
    }
    consumer.join();
    EXPECT_EQ(first, Types{ExceptionsTypes::NoDiskSpaceAvailable});
    EXPECT_TRUE(second.empty());
}

}  // namespace
