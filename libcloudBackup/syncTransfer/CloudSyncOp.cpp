/*
 * Each operation builds the callback for one kind of read, has replyHandler wrap it, and starts an
 * asynchronous request on the cloud file system. Execute returns without waiting for the answer,
 * which reaches the requestor through the callback on the reply queue.
 */
#include "libcloudBackup/syncTransfer/CloudSyncOp.h"

#include "fileSync/CloudFS.h"
#include "fileSync/SyncReplyHandler.h"
#include "libagent/CancellableObj.h"
#include "libcloudBackup/syncTransfer/DownloadReplyCallbacks.h"

#include <memory>

namespace {

// The callback wrapped so that its failures reach the task, on a handler
// of the reply queue. Takes the callback.
SyncReplyHandler* replyHandler(SyncReplyCallback_IF* callback, SyncErrorHandler_IF* errorHandler,
                               RequestHandler* replyQueue) {
    std::unique_ptr<SyncReplyCallback_IF> owned(callback);
    // Ownership moves from wrapper to wrapper: the decorator holds the callback, and the reply
    // handler in turn holds the decorator.
    owned = std::make_unique<PendingFileError_Decorator>(owned.release(), errorHandler);
    return new SyncReplyHandler(owned.release(), replyQueue);
}

}  // namespace

void GetMapFileOp::execute(RequestHandler* replyQueue, CancellableObj* cancellable) {
    auto* callback = new GetMapFileByName_CB(mSnapshot, mPath, mName, mRequestor, cancellable);
    mCloudFS->GetMapFileName2(mFolder, mPath, mName, mSnapshot, replyHandler(callback, mErrorHandler, replyQueue));
}

void ReadMapFileOp::execute(RequestHandler* replyQueue, CancellableObj* cancellable) {
    auto* callback = new ReadMapFile_CB(mFolder, mEntry->name, mRequestor, cancellable, 0);
    mCloudFS->BlockGetAsync(mFolder, mEntry->name, BLOCK_TYPE_MAP_FILE,
                            replyHandler(callback, mErrorHandler, replyQueue), false);
}

void ReadChunkOp::execute(RequestHandler* replyQueue, CancellableObj* cancellable) {
    // Held by a smart pointer because the throttle wrapper may still be put around it; without a
    // limit the plain callback goes on.
    std::unique_ptr<SyncReplyCallback_IF> callback(
        new GetChunkCB_DontDeleteMD(mChunk, mBuilder, mFolder, mRequestor, cancellable));
    // Streamed chunks share the client's limit with every other transfer.
    if (Semaphore* limit = mCloudFS->getChunkThrottle())
        callback = std::make_unique<ThrottleCBDecorator>(callback.release(), limit);
    // Built with an explicit length, so the id need not end in a zero byte and may contain one.
    const std::string id(mChunk->getChunkId(), ChunkMetaData::kChunkIdLength);
    mCloudFS->BlockGetAsync(mFolder, id, BLOCK_TYPE_CHUNK, replyHandler(callback.release(), mErrorHandler, replyQueue),
                            false);
}

void ReadAheadChunkOp::execute(RequestHandler* replyQueue, CancellableObj* cancellable) {
    // Claims the chunk first, so that it is not requested twice. If the claim fails no callback is
    // made to take over the cancellable, so it is deleted here.
    if (!getChunk()->entry()->getStatus().setDataRequested()) {
        delete cancellable;
        return;
    }
    ReadChunkOp::execute(replyQueue, cancellable);
}
