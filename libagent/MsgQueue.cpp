/*
 * Passes buffers between threads under one lock, with two ways of waiting: blocking callers sleep
 * on the lock's read or write side, non-blocking ones watch an event descriptor. Every change of
 * state signals both kinds, so each side may use either policy.
 */
#include "libagent/MsgQueue.h"

MsgQueue::MsgQueue(int limit) : mLimit(limit) {}

MsgQueue::~MsgQueue() {
    delete mReadEvent;
    delete mWriteEvent;
}

// Created on first use, so a queue with only blocking callers needs no descriptors. The lock must
// be held, or two threads could each create one.
NBEvent* MsgQueue::readEvent() {
    if (!mReadEvent) mReadEvent = new NBEvent(false);
    return mReadEvent;
}

NBEvent* MsgQueue::writeEvent() {
    if (!mWriteEvent) mWriteEvent = new NBEvent(false);
    return mWriteEvent;
}

int MsgQueue::read(ThreadPolicy policy, uskb*& out) {
    mLock.lock();
    if (policy == NON_BLOCKING) readEvent()->wait();
    int result;
    // Checked again after each wake-up: another reader may have been quicker, or the queue may
    // have been closed.
    if (policy == BLOCKING)
        while (mOpen && mList.empty()) mLock.unlockWaitReadLock();
    if (!mOpen) {
        result = 0;
    } else if (mList.empty()) {
        result = -1;
    } else {
        out = mList.pop_front();
        result = 1;
    }
    unlockAndWakeWriter();
    return result;
}

int MsgQueue::write(ThreadPolicy policy, uskb* skb) {
    mLock.lock();
    if (policy == NON_BLOCKING) writeEvent()->wait();
    if (policy == BLOCKING)
        while (mOpen && mLimit != -1 && mList.size() >= mLimit) mLock.unlockWaitWriteLock();
    int result;
    if (!mOpen) {
        result = -2;
    } else if (mLimit == -1 || mList.size() < mLimit) {
        mList.push_back(skb);
        result = 1;
    } else {
        result = -1;
    }
    unlockAndWakeReader();
    return result;
}

int MsgQueue::getReadFD() {
    mLock.lock();
    int fd = readEvent()->getFD();
    mLock.unlock();
    return fd;
}

int MsgQueue::getWriteFD() {
    mLock.lock();
    int fd = writeEvent()->getFD();
    mLock.unlock();
    return fd;
}

// Buffers already queued stay. With 5 held and the limit lowered to 2, writers wait until four are
// taken; a raised limit lets blocked writers go on at once.
void MsgQueue::setLimit(int limit) {
    mLock.lock();
    mLimit = limit;
    unlockAndWakeBoth();
}

void MsgQueue::close() {
    mLock.lock();
    // Cleared before the wake-up so that blocked callers leave their loops; nothing opens the
    // queue again.
    mOpen = false;
    mList.clear();
    unlockAndWakeBoth();
}

void MsgQueue::unlockAndWakeReader() {
    if (mReadEvent) mReadEvent->signal();
    mLock.unlockAndNotifyReader();
}

void MsgQueue::unlockAndWakeWriter() {
    if (mWriteEvent) mWriteEvent->signal();
    mLock.unlockAndNotifyWriter();
}

void MsgQueue::unlockAndWakeBoth() {
    if (mReadEvent) mReadEvent->signal();
    if (mWriteEvent) mWriteEvent->signal();
    mLock.unlockAndNotifyAll();
}
