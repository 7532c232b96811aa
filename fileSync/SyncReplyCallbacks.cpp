/*
 * Carries a completed reply from the reader thread to a queue's worker. submitReply() takes the
 * callback out of the handler, gives it the receiver and queues it; the worker then calls
 * execute().
 */
#include "common/Exception.h"
#include "fileSync/SyncReplyCB_Decorator.h"
#include "fileSync/SyncReplyCallback.h"
#include "fileSync/SyncReplyCallbackForDirectAccess.h"
#include "fileSync/SyncReplyHandler.h"
#include "libagent/RequestHandler.h"

int SyncReplyCallback::execute() {
    // A refused activation counts as success: the reply goes unhandled and no deactivate() is due.
    if (mCancellable && !mCancellable->activate()) return 0;
    if (!mReceiver) {
        noReceiverError();
        if (mCancellable) mCancellable->deactivate();
        throw Exception("Sync reply execution canceled");
    }
    const int result = handleReply();
    mReceiver->close();
    if (mCancellable) mCancellable->deactivate();
    return result;
}

int SyncReplyCallbackForDirectAccess::execute() {
    if (mCancellable && !mCancellable->activate()) return 0;
    const int result = handleReply();
    if (mReceiver) mReceiver->close();
    if (mCancellable) mCancellable->deactivate();
    return result;
}

int SyncReplyCB_Decorator::execute() {
    mInner->execute();
    return 0;
}

SyncReplyHandler::SyncReplyHandler(SyncReplyCallback_IF* callback, RequestHandler* queue)
    : mCallback(callback), mQueue(queue) {
    // The callback is already owned here, so a null queue also deletes it.
    if (!callback || !queue) throw Exception("Error Creating SyncReplyHandler");
}

std::unique_ptr<SyncReplyCallback_IF> SyncReplyHandler::getCallback() {
    std::lock_guard<std::mutex> lock(mMutex);
    return std::move(mCallback);
}

void SyncReplyHandler::submitReply(KolpReceiver* receiver) {
    std::unique_ptr<KolpReceiver> owned(receiver);
    std::unique_ptr<SyncReplyCallback_IF> callback = getCallback();
    // Already cancelled or submitted: the receiver is deleted on return.
    if (!callback) return;
    callback->setReciever(owned.release());
    // Ownership is given up only once the queue accepts; otherwise callback and receiver are
    // deleted here.
    if (mQueue->insert(callback.get(), 0, false)) callback.release();
}
