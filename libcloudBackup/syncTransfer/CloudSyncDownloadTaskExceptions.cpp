// Exceptions requests: which failure types are asked for again, and the
// exceptions thread that turns them into one "Get Exceptions" request at a
// time. The reply is read by the change feed's reply thread.
#include "libcloudBackup/syncTransfer/CloudSyncDownloadTask.h"

#include "common/CaughtFailure.h"
#include "common/Dlog.h"
#include "common/Threads.h"
#include "fileSync/CloudFS.h"
#include "libcloudBackup/syncCache/SyncCacheDownloadFiles.h"
#include "libcloudBackup/syncCache/SyncKnowledge.h"
#include "libcloudBackup/syncTransfer/FoldersRequest.h"
#include "libcloudBackup/syncTransfer/SyncTransferServices.h"
#include "libcloudBackup/syncTransfer/TransferFolder.h"

#include <climits>
#include <mutex>

namespace {

// Has to equal kKindExceptions in the feed's source, because removeReplySeq compares the kind
// stored here with that constant to clear mExceptionsRequestPending.
constexpr int kKindGetExceptions = 1;
// The folder status bit of "waiting for disk space".
constexpr uint32_t kNoDiskSpaceStatus = 4;

}  // namespace

void CloudSyncDownloadTask::startExceptionsThread() {
    // With downloads disabled, nothing could use the replies, so no thread is started.
    if (mDisableDownload) return;
    if (mExceptionsThread) {
        // One of an earlier run that has ended makes way.
        if (!mExceptionsThread->try_join_for(boost::chrono::milliseconds(0))) return;
        mExceptionsThread.reset();
    }
    // A new thread inherits the signal mask of its creator, so the scope must be open while the
    // thread is made.
    SignalsBlockedScope blocked;
    mExceptionsThread = std::make_unique<boost::thread>([this] { SendExceptionsThread(); });
}

void CloudSyncDownloadTask::SendExceptionsThread() {
    try {
        while (!mStopping) {
            std::vector<ExceptionsTypes::ExceptionType> types = mExceptionsQueue->getExceptionsTypes();
            // Checked again because a stop may have come while the queue was being asked, and no
            // request should go out after it.
            if (mStopping) break;
            // No folder needs them: the types are forgotten.
            if (!hasExceptionsOfTypes(types)) continue;
            // Set before the request is written. The reply thread clears it when the reply
            // arrives, and setting it afterwards could overwrite that and leave it true with no
            // request under way.
            mExceptionsRequestPending = true;
            ExceptionsRangeMap sent;
            std::map<long long, std::shared_ptr<TransferFolder>> folders = mCloudSync->getTransferFolders();
            const int seq = createGetExceptionsQuery(mCloudFS, folders, types, &sent);
            // Ownership passes to the request map in addReplySeq; the reply thread takes it back
            // through removeReplySeq. The ranges sent travel along, because
            // deleteResolvedExceptions compares them with what the reply brought.
            auto* request = new RequestData;
            request->sequence = seq;
            request->kind = kKindGetExceptions;
            request->sentExceptions = sent;
            addReplySeq(seq, request);
        }
    } catch (...) {
        // Nothing may leave a thread's function, or the process would be terminated. An
        // interruption is an ordinary end; a failure of the program's own exception type also
        // stops the whole download side, unless a stop is already under way.
        const CaughtFailure failure = CaughtFailure::current();
        if (failure.kind() == CaughtFailure::Kind::Interrupted) {
            DlogFunc(DLOG_DEBUG, "SendExceptionsThread: interrupted");
        } else if (failure.isException()) {
            if (!mStopping) {
                DlogFunc(DLOG_ERROR, "Send Exceptions failed with exception %s", failure.message().c_str());
                signalStop();
            }
        } else if (failure.is<std::exception>()) {
            DlogFunc(DLOG_ERROR, "SendExceptionsThread: Uncaught exception %s", failure.what().c_str());
        } else {
            DlogFunc(DLOG_ERROR, "SendExceptionsThread: Uncaught exception of unknown type");
        }
    }
}

int CloudSyncDownloadTask::createGetExceptionsQuery(CloudFS* cloudFS,
                                                    std::map<long long, std::shared_ptr<TransferFolder>>& folders,
                                                    std::vector<ExceptionsTypes::ExceptionType>& types,
                                                    ExceptionsRangeMap* sent) {
    static const FoldersRequestKind kGetExceptions{CloudFS::MSG_GET_EXCEPTIONS, "Get Exceptions", false};
    return writeFoldersRequest(cloudFS, mCloudSync, kGetExceptions, folders, types, sent);
}

// Answers true at the first folder with a non-empty range of a wanted type, which saves sending a
// request that asks for nothing.
bool CloudSyncDownloadTask::hasExceptionsOfTypes(std::vector<ExceptionsTypes::ExceptionType>& types) {
    if (types.empty()) return false;
    SyncCacheDownloadFiles* files = mCloudSync->getSyncCacheDownloadFiles();
    SyncCacheReader* reader = files ? files->getReader() : nullptr;
    for (auto& entry : mCloudSync->getTransferFolders()) {
        TransferFolder* folder = entry.second.get();
        if (!folder) continue;
        ExceptionsRangeMap ranges;
        {
            // The lock covers only the copying of the ranges. The search below works on the copy
            // and does not hold up threads that change this folder's knowledge.
            std::lock_guard<std::recursive_mutex> lock(folder->getFolderLock());
            if (SyncKnowledge* knowledge = folder->getSyncKnowledge(reader)) knowledge->getExceptionsRangeMap(ranges);
        }
        for (ExceptionsTypes::ExceptionType type : types) {
            // A type can be listed with no ranges left, so being found is not enough.
            const auto found = ranges.types().find(type);
            if (found != ranges.types().end() && !found->second.empty()) return true;
        }
    }
    return false;
}

// Only notes the type for later; it neither wakes the feed nor sends anything. Unknown names are
// dropped with a debug line. The list has its own mutex, so the caller does not need the task's
// lock.
void CloudSyncDownloadTask::sendExceptionRequest(const std::string& name) {
    bool found = false;
    const ExceptionsTypes::ExceptionType type = ExceptionsTypes::fromString(name, found);
    if (!found) {
        DlogFunc(DLOG_DEBUG, "Failed to find exception %s", name.c_str());
        return;
    }
    DlogFunc(DLOG_DEBUG, "Add exception %s to next exception request", name.c_str());
    std::lock_guard<std::mutex> lock(mRequestedMutex);
    mRequestedExceptionTypes.push_back(type);
}

// Called when the reason for a kind of failure may have gone. Just these two types are put in the
// queue here, but any type raises mNeedExceptions.
void CloudSyncDownloadTask::onUpdate(TransferFolder* folder, ExceptionsTypes::ExceptionType type) {
    if (type == ExceptionsTypes::FileLocked) {
        mExceptionsQueue->addExceptionTypes({ExceptionsTypes::FileLocked});
    } else if (type == ExceptionsTypes::NoDiskSpaceAvailable) {
        mExceptionsQueue->addExceptionTypes({ExceptionsTypes::NoDiskSpaceAvailable});
        // Undoes what handleFileException set up for a full disk: the size limit goes back to its
        // maximum, so no size is held back, and the folder loses its waiting status.
        mDiskSpaceLimit = LLONG_MAX;
        if (folder) folder->removeSyncStatus(kNoDiskSpaceStatus);
    }
    if (!mDisableDownload) mNeedExceptions = true;
    if (!mExceptionsRequestPending) {
        // The feed tests its flags under this mutex before it waits. Taking it here, after the
        // flag is set, keeps the notice from falling between that test and the wait.
        std::lock_guard<std::recursive_mutex> lock(*mTaskMutex);
        mFeedCond->notify_all();
    }
}

// Queues the types first and raises the flag afterwards, so a feed pass that sees the flag also
// finds them queued.
void CloudSyncDownloadTask::addExceptionRequestOfType(std::vector<ExceptionsTypes::ExceptionType>& types) {
    mExceptionsQueue->addExceptionTypes(types);
    if (!mDisableDownload) mNeedExceptions = true;
    if (!mExceptionsRequestPending) {
        std::lock_guard<std::recursive_mutex> lock(*mTaskMutex);
        mFeedCond->notify_all();
    }
}
