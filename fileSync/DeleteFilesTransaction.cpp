/*
 * Collects deletions into list requests and keeps the cache in step with each. The first
 * deleteFile opens a request and a cache transaction, later ones append to them, and closeRequest
 * sends the list, takes the reply and then commits or rolls back. mRequestCount tells closeRequest
 * whether there is anything to send, while mTotalCount runs on over all requests for the progress
 * text. A batch ends with closeRequest, called by the owner or by the destructor.
 */
#include "fileSync/DeleteFilesTransaction.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "fileSync/CloudCache.h"
#include "fileSync/CloudFS.h"
#include "fileSync/CloudFSTrace.h"
#include "fileSync/CloudFolder.h"
#include "fileSync/KolpReceiver.h"
#include "fileSync/KolpSender.h"
#include "fileSync/SyncProgCallback.h"
#include "fileSync/TLVInputStream.h"
#include "fileSync/TLVOutputStream.h"

DeleteFilesTransaction::DeleteFilesTransaction(CloudFolder* folder, CloudFS* client, CloudCache* cache, bool recursive,
                                               SyncProgCallback* callback)
    : mCloudCache(cache), mCloudFS(client), mRecursive(recursive), mCloudFolder(folder), mProgressCallback(callback) {}

DeleteFilesTransaction::~DeleteFilesTransaction() {
    try {
        closeRequest();
    } catch (const Exception&) {
        DlogFunc(DLOG_ERROR, "DeleteFilesTransaction: Failed to close delete files request\n");
    }
}

TLVOutputStream* DeleteFilesTransaction::startRequest() {
    mSender.reset(mCloudFS->createSyncRequest(nullptr, -1, 0));
    KOLP_TRACE("REQ START - Delete files List - seq=%d \n", mSender->getSeq());
    mMessage = std::make_unique<TLVOutputStream>(CloudFS::MSG_DELETE_FILES_LIST, mSender->getSeq(), mSender->getStream(),
                                                 false);
    TLVOutputStream::writeInt(static_cast<int>(mCloudFolder->getFolderId()), mMessage.get());
    TLVOutputStream::writeShort(mRecursive ? 1 : 0, mMessage.get());
    // mList writes into mMessage, which writes into the sender's stream, so closing and releasing
    // both go from the list outwards.
    mList = mMessage->writeTagStream(CloudFS::TAG_FILES, true);
    if (mCloudCache) mCloudCache->beginTransaction();
    return mMessage.get();
}

void DeleteFilesTransaction::deleteFile(std::string path, std::string name) {
    if (mRequestCount == 0) {
        startRequest();
    } else if (mRequestCount >= kMaxEntriesPerRequest) {
        // With 1001 entries in the open request, entry 1002 ends it and becomes the first of a new
        // one.
        closeRequest();
        startRequest();
    }
    ++mRequestCount;
    ++mTotalCount;
    mList->writeTag(CloudFS::TAG_PATH, path);
    mList->writeTag(CloudFS::TAG_NAME, name);
    if (mCloudCache) {
        if (mRecursive)
            mCloudCache->deleteFileRecursive(path, name);
        else
            mCloudCache->deleteFile(path, name);
    }
}

void DeleteFilesTransaction::checkCloudCache(CloudCache* cache) {
    if (!mCloudCache) {
        mCloudCache = cache;
    } else if (mCloudCache != cache) {
        // Rows removed so far belong to the old cache's transaction, which must be committed or
        // rolled back before mCloudCache changes.
        closeRequest();
        mCloudCache = cache;
        mRequestCount = 0;
    }
}

void DeleteFilesTransaction::releaseRequest() {
    mList.reset();
    mMessage.reset();
    mSender.reset();
}

void DeleteFilesTransaction::closeRequest() {
    if (mRequestCount <= 0) return;
    // Reset before anything can throw, so that the destructor does not send a failed request
    // again.
    mRequestCount = 0;
    try {
        mList->close();
        mMessage->close();
        mSender->close(CloudFS::kListReplyTimeout);
        KOLP_TRACE("REQ END - Delete files List\n");
        std::unique_ptr<KolpReceiver> receiver(mCloudFS->createSyncReply(mSender->getSeq()));
        KOLP_TRACE("RESP START - Delete files List\n");
        { TLVInputStream reply(receiver->getSeq(), receiver->getStream(), false); }
        // The reply reader above has its own scope, so it is destroyed before the receiver is
        // closed.
        receiver->close();
    } catch (...) {
        releaseRequest();
        if (mCloudCache) mCloudCache->rollbackTransaction();
        throw;
    }
    releaseRequest();
    if (mCloudCache) mCloudCache->commitTransaction();
    if (mProgressCallback) {
        const std::string text = mRecursive
                                     ? "Cleaning deleted directories : " + std::to_string(mTotalCount) + " directories"
                                     : "Cleaning deleted files : " + std::to_string(mTotalCount) + " files";
        mProgressCallback->updateDeleted(text, RUN_PHASE_CLEANING_UP, mTotalCount);
    }
}
