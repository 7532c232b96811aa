#pragma once
// An intrusive list of registered items that may be changed while it is
// iterated, from any thread and from inside an item's own callback.
// Unregistering only empties a node; the emptied nodes are freed by
// cleanUpQueue(), which only the main loop calls, between iterations. While
// an iterator stands on a node it holds that node's lock, so unregistering
// from another thread waits for the running callback; afterwards the item is
// never reached again. Lock order: a node's lock before whatever a callback
// takes; a thread that holds such a lock may still unregister an item
// whose callback runs on that same thread (it never waits then), but must
// not unregister one whose callback another thread may be running. New items go to the head and are not seen by an
// iteration already under way.
#include <atomic>
#include <mutex>

struct RegisterQueueNode {
    std::atomic<void*> mItem{nullptr};
    RegisterQueueNode* mNext = nullptr;
    std::recursive_mutex mMutex;
};

class RegisterQueue {
public:
    RegisterQueue() = default;
    virtual ~RegisterQueue();
    RegisterQueue(const RegisterQueue&) = delete;
    RegisterQueue& operator=(const RegisterQueue&) = delete;

    virtual void beforeRegistering(void* item);
    virtual void afterUnRegistering(void* item);

    // 0; an item already registered is left as it is.
    int registerHandler(void* item);
    // False when the item is not registered.
    bool unregisterHandler(void* item);
    void cleanUpQueue();

    RegisterQueueNode* findHandlerNode_locking(void* item);
    RegisterQueueNode* getHead_locking();
    void setHead_locking(RegisterQueueNode* node);

private:
    std::recursive_mutex mMutex;
    RegisterQueueNode* mHead = nullptr;
    std::atomic<bool> mDirty{false};
};

class RegisterQueueIterator {
public:
    explicit RegisterQueueIterator(RegisterQueue* queue);
    ~RegisterQueueIterator();
    RegisterQueueIterator(const RegisterQueueIterator&) = delete;
    RegisterQueueIterator& operator=(const RegisterQueueIterator&) = delete;

    bool isValid() const { return mNode != nullptr; }
    // Null for a node whose item was unregistered.
    void* getItem() const { return mNode->mItem.load(); }
    void advance();

private:
    RegisterQueueNode* mNode;
};
