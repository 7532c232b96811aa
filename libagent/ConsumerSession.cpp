/*
 * Hands events to one consumer, either straight to its waiting answer or through mPending. An
 * answer waits only while mPending is empty, so events keep their order. Once posted, an answer
 * has a null mSession, no longer depends on the session and is freed by its own run on the main
 * loop.
 */
#include "libagent/ConsumerSession.h"

#include "common/Dlog.h"
#include "libagent/ConsumersData.h"
#include "libagent/ServiceDispatcher.h"

// --------------------------------------------------------------- QueuedEvent

ConsumerSession::QueuedEvent::QueuedEvent(CmdResponseIface* response, ConsumerSession* session,
                                          ConsumersData* data)
    : mResponse(response), mSession(session), mData(data), mAborted(false) {}

void ConsumerSession::QueuedEvent::abortCommand() {
    {
        std::lock_guard<std::recursive_mutex> dataLock(mData->mutex());
        // A null mSession means the main loop still holds this object, so it must not be freed
        // here.
        if (!mSession) {
            // Posted already: it runs once more, answers nobody, frees itself.
            mResponse = nullptr;
            return;
        }
        mSession->cleanCurrentEvent(this);
    }
    delete this;
}

void ConsumerSession::QueuedEvent::completeCommand(DataSet event) {
    mEvent = event;
    mSession = nullptr;
    // Must come last: once posted, the object may run and delete itself on the main thread.
    ServiceDispatcher::instance()->execLater(this);
}

void ConsumerSession::QueuedEvent::abortLater() {
    mAborted = true;
    mSession = nullptr;
    ServiceDispatcher::instance()->execLater(this);
}

void ConsumerSession::QueuedEvent::operator()() {
    CmdResponseIface* response = mResponse;
    // An abortCommand() made from inside the callback finds mSession null and returns, leaving the
    // delete below as the only one.
    mResponse = nullptr;
    if (response) {
        if (mAborted)
            response->cmdAborted();
        else
            response->cmdComplete(mEvent.clone());
    }
    delete this;
}

// ------------------------------------------------------------ ConsumerSession

ConsumerSession::ConsumerSession(const std::string& consumerId, unsigned long long owner,
                                 ConsumersData* data)
    : mId(consumerId), mOwner(owner), mData(data), mAnswer(nullptr), mDropped(0), mDropping(false) {}

ConsumerSession::~ConsumerSession() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    // Posting clears the answer's mSession, so it never touches the session being destroyed.
    if (mAnswer) mAnswer->abortLater();
    mAnswer = nullptr;
}

ConsumerSession::QueuedEvent* ConsumerSession::getCurrentEvent(CmdResponseIface* response,
                                                               DataSet& event) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    // One "consumeEvent" waits at a time; the one it replaces is answered.
    if (mAnswer) mAnswer->abortLater();
    mAnswer = nullptr;
    if (!mPending.empty()) {
        event = mPending.front();
        mPending.pop_front();
        // The consumer polled, so the next overflow is logged again.
        mDropping = false;
        return nullptr;
    }
    mAnswer = new QueuedEvent(response, this, mData);
    return mAnswer;
}

void ConsumerSession::addToSendingQueue(DataSet event) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (mAnswer) {
        QueuedEvent* answer = mAnswer;
        mAnswer = nullptr;
        answer->completeCommand(event);
        return;
    }
    mPending.push_back(event);
    if (mPending.size() <= kMaxPendingEvents) return;
    // The 257th event drops the first and logs it; the 258th drops another silently. If the
    // consumer then takes one, 255 remain, and the second event after that drops again and logs a
    // total of 3.
    mPending.pop_front();
    ++mDropped;
    if (!mDropping)
        DlogFunc(DLOG_WARNING,
                 "ServerEvents: consumer %s does not poll; dropping its oldest events (%llu so far)\n",
                 mId.c_str(), mDropped);
    mDropping = true;
}

void ConsumerSession::cleanCurrentEvent(QueuedEvent* answer) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    // An answer that has already been replaced must not clear the newer one.
    if (mAnswer == answer) mAnswer = nullptr;
}

size_t ConsumerSession::pendingCount() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mPending.size();
}

unsigned long long ConsumerSession::droppedCount() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mDropped;
}
