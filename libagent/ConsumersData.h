#pragma once
// The registrations of the server events: consumer sessions by consumer id
// and, per event id, who registered with which filter. A consumer id
// belongs to the client session that first used it (its serial); another
// session may take it over only once that session has ended.
//
// Threads: one recursive mutex guards both maps and everything reached
// through them. Lock order: this mutex, then a consumer session's, then the
// dispatcher's lock inside execLater.
#include "db/DataSet.h"
#include "libagent/ConsumerSession.h"

#include <map>
#include <mutex>
#include <set>
#include <string>

class ConsumersData {
public:
    struct RegisteredEventTuple {
        std::string consumerId;
        DataSet filter;  // the null data set: every event of the id
    };
    typedef std::set<RegisteredEventTuple*> TupleSet;

    ConsumersData() = default;
    ~ConsumersData();
    ConsumersData(const ConsumersData&) = delete;
    ConsumersData& operator=(const ConsumersData&) = delete;

    std::recursive_mutex& mutex() { return mMutex; }

    // The consumer's session for the client session with this serial,
    // created on first use. Throws when the id belongs to another live
    // session; the consumer of an ended session is dropped and made anew.
    ConsumerSession* bindSession(const std::string& consumerId, unsigned long long owner);
    TupleSet* createEvent(const std::string& eventId);
    void addConsumerToEventSet(DataSet registration, unsigned long long owner);
    void removeConsumerFromEventSet(DataSet registration, unsigned long long owner);
    void removeConsumerFromRegisteredTupleSet(const std::string& consumerId, TupleSet* set);
    void removeConsumerFromAllEventSets(const std::string& consumerId);
    void removeConsumer(const std::string& consumerId);
    ConsumerSession* getSession(const std::string& consumerId);
    // The consumer ids whose registration and filter the event passes.
    std::set<std::string> getRegisteredConsumers(DataSet event);
    void sendToConsumers(const std::set<std::string>& consumers, DataSet event);
    bool isConsumerInRegisteredTupleSet(const std::string& consumerId, TupleSet* set);

    static std::string getEventIdFromEvent(DataSet event);
    static std::string getCounsumerFromEventRegistration(DataSet registration);
    static DataSet getFilterFromEventRegistration(DataSet registration);

private:
    // Drops the consumers whose client session has ended.
    void pruneEnded();

    std::recursive_mutex mMutex;
    std::map<std::string, ConsumerSession*> mSessions;
    std::map<std::string, TupleSet> mEvents;
};
