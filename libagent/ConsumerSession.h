#pragma once
// The events waiting for one consumer id and its one waiting
// "consumeEvent". The consumer belongs to the client session that first
// used its id (by that session's serial); the queue is bounded (the oldest
// event goes first, and the drops are counted).
//
// Threads: events are queued from any thread; a waiting answer is posted to
// the main loop with execLater and runs there. Every member is guarded by
// the session's mutex, taken after the consumers' data mutex (see
// ConsumersData) and before the dispatcher's lock.
#include "db/CmdResponseIface.h"
#include "db/DataSet.h"
#include "db/OngoingCommandIface.h"
#include "libagent/GenericCommand.h"

#include <deque>
#include <mutex>
#include <string>

class ConsumersData;

class ConsumerSession {
public:
    // The answer of one "consumeEvent": pending until an event arrives, then
    // posted to the main loop, where it answers once and deletes itself.
    class QueuedEvent : public OngoingCommandIface, public GenericCommand {
    public:
        QueuedEvent(CmdResponseIface* response, ConsumerSession* session, ConsumersData* data);

        // Main thread. A pending answer is withdrawn and freed at once; a
        // posted one runs without answering.
        void abortCommand() override;
        // A waiting consumer never times out.
        int getTimeout() override { return -1; }
        void operator()() override;

        // Under the data and session mutexes: stores the event and posts.
        void completeCommand(DataSet event);
        // Under the data and session mutexes: posts an aborted answer (a
        // newer "consumeEvent" or the consumer's removal replaced it).
        void abortLater();

    private:
        CmdResponseIface* mResponse;
        DataSet mEvent;
        ConsumerSession* mSession;  // null once posted
        ConsumersData* mData;
        bool mAborted;
    };

    static constexpr size_t kMaxPendingEvents = 256;

    ConsumerSession(const std::string& consumerId, unsigned long long owner, ConsumersData* data);
    // Posts a waiting answer as aborted; drops the queued events.
    ~ConsumerSession();
    ConsumerSession(const ConsumerSession&) = delete;
    ConsumerSession& operator=(const ConsumerSession&) = delete;

    // Null when an event was taken at once (it is in event), else the new
    // waiting answer, which replaces (and aborts) an earlier one.
    QueuedEvent* getCurrentEvent(CmdResponseIface* response, DataSet& event);
    void addToSendingQueue(DataSet event);
    void cleanCurrentEvent(QueuedEvent* answer);

    unsigned long long getOwner() const { return mOwner; }
    size_t pendingCount();
    unsigned long long droppedCount();

private:
    std::string mId;
    unsigned long long mOwner;
    ConsumersData* mData;
    std::recursive_mutex mMutex;
    std::deque<DataSet> mPending;
    QueuedEvent* mAnswer;
    unsigned long long mDropped;
    bool mDropping;
};
