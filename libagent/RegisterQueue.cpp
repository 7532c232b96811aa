/*
 * Keeps a linked list of items that can be unregistered while iterators walk it. Unregistering
 * only clears the node's item and marks the queue dirty; cleanUpQueue later unlinks and deletes
 * such nodes. An iterator holds the mutex of its current node, which makes unregisterHandler wait
 * for another thread's callback. cleanUpQueue takes no node mutex, so it must run while no
 * iterator stands on a node.
 */
#include "libagent/RegisterQueue.h"

RegisterQueue::~RegisterQueue() {
    while (mHead) {
        RegisterQueueNode* next = mHead->mNext;
        delete mHead;
        mHead = next;
    }
}

void RegisterQueue::beforeRegistering(void*) {}

void RegisterQueue::afterUnRegistering(void*) {}

int RegisterQueue::registerHandler(void* item) {
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    // Registering an item twice keeps one node and still returns 0. The helpers lock mMutex again,
    // which needs it to be recursive.
    if (findHandlerNode_locking(item)) return 0;
    RegisterQueueNode* node = new RegisterQueueNode;
    beforeRegistering(item);
    node->mItem = item;
    setHead_locking(node);
    return 0;
}

bool RegisterQueue::unregisterHandler(void* item) {
    RegisterQueueNode* node = findHandlerNode_locking(item);
    if (!node) return false;
    // Free, or held by this very thread (an item unregistered from inside
    // a callback): nothing to wait for. Only another thread's running
    // callback is waited for, so the node's lock is never ordered against
    // the locks a callback's own thread holds when it unregisters.
    std::unique_lock<std::recursive_mutex> nodeGuard(node->mMutex, std::try_to_lock);
    if (!nodeGuard.owns_lock()) nodeGuard.lock();
    void* expected = item;
    // Another thread may have cleared the item during the wait; only the caller whose exchange
    // succeeds runs afterUnRegistering.
    if (!node->mItem.compare_exchange_strong(expected, nullptr)) return false;
    afterUnRegistering(item);
    mDirty = true;
    return true;
}

void RegisterQueue::cleanUpQueue() {
    if (!mDirty.exchange(false)) return;
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    // Pointing at the link rather than the node lets the head be removed like any other node.
    RegisterQueueNode** link = &mHead;
    while (*link) {
        RegisterQueueNode* node = *link;
        if (node->mItem.load() == nullptr) {
            *link = node->mNext;
            delete node;
        } else {
            link = &node->mNext;
        }
    }
}

RegisterQueueNode* RegisterQueue::findHandlerNode_locking(void* item) {
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    for (RegisterQueueNode* node = mHead; node; node = node->mNext)
        if (node->mItem.load() == item) return node;
    return nullptr;
}

RegisterQueueNode* RegisterQueue::getHead_locking() {
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    return mHead;
}

void RegisterQueue::setHead_locking(RegisterQueueNode* node) {
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    // New nodes go in front, so a walk already under way does not meet them.
    node->mNext = mHead;
    mHead = node;
}

RegisterQueueIterator::RegisterQueueIterator(RegisterQueue* queue) : mNode(queue->getHead_locking()) {
    if (mNode) mNode->mMutex.lock();
}

RegisterQueueIterator::~RegisterQueueIterator() {
    if (mNode) mNode->mMutex.unlock();
}

// Must not be called at the end of the list, where mNode is null.
void RegisterQueueIterator::advance() {
    RegisterQueueNode* next = mNode->mNext;
    mNode->mMutex.unlock();
    mNode = next;
    if (mNode) mNode->mMutex.lock();
}
