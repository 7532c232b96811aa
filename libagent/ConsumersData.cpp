/*
 * Maps consumer ids to their sessions and event ids to the consumers registered for them, and
 * routes each event between the two. Registering binds the id to an owner, then stores a tuple
 * with an optional filter. For delivery, getRegisteredConsumers() picks the ids whose filter
 * matches and sendToConsumers() queues the event with each. All shared state is under mMutex,
 * which is recursive because these methods call one another while holding it.
 */
#include "libagent/ConsumersData.h"

#include "db/DataSetCompare.h"
#include "db/NASSession.h"

#include <vector>

namespace {

typedef std::lock_guard<std::recursive_mutex> Lock;

// Owner 0 counts as alive for good, so its consumers are never pruned and no other owner can take
// their ids.
bool ownerAlive(unsigned long long owner) { return owner == 0 || NASSession::isLive(owner); }

}  // namespace

ConsumersData::~ConsumersData() {
    Lock lock(mMutex);
    for (auto& entry : mSessions) delete entry.second;
    for (auto& entry : mEvents)
        for (RegisteredEventTuple* tuple : entry.second) delete tuple;
}

ConsumerSession* ConsumersData::bindSession(const std::string& consumerId,
                                            unsigned long long owner) {
    Lock lock(mMutex);
    auto found = mSessions.find(consumerId);
    if (found != mSessions.end()) {
        if (found->second->getOwner() == owner) return found->second;
        if (ownerAlive(found->second->getOwner()))
            throw Exception("Consumer id " + consumerId + " belongs to another session");
    }
    // Also removes an ended session found under this id, with its registrations. The new owner
    // therefore starts with an empty queue, and the assignment below does not overwrite a live
    // pointer.
    pruneEnded();
    ConsumerSession* session = new ConsumerSession(consumerId, owner, this);
    mSessions[consumerId] = session;
    return session;
}

// The caller holds mMutex. Ids are copied first because removeConsumer() erases from the map being
// walked and still uses the id after the erase.
void ConsumersData::pruneEnded() {
    std::vector<std::string> ended;
    for (const auto& entry : mSessions)
        if (!ownerAlive(entry.second->getOwner())) ended.push_back(entry.first);
    for (const std::string& id : ended) removeConsumer(id);
}

ConsumersData::TupleSet* ConsumersData::createEvent(const std::string& eventId) {
    Lock lock(mMutex);
    // Creates an empty set the first time an event id is seen.
    return &mEvents[eventId];
}

void ConsumersData::addConsumerToEventSet(DataSet registration, unsigned long long owner) {
    const std::string eventId = getEventIdFromEvent(registration);
    const std::string consumerId = getCounsumerFromEventRegistration(registration);
    // Parsed before anything is changed, so an invalid filter throws without binding the consumer.
    DataSet filter = getFilterFromEventRegistration(registration);
    Lock lock(mMutex);
    // Comes before createEvent(), so an id held by another live session throws without adding an
    // event entry.
    bindSession(consumerId, owner);
    TupleSet* set = createEvent(eventId);
    // A repeated registration keeps the first filter; to change it, the consumer must be removed
    // from the event first.
    if (isConsumerInRegisteredTupleSet(consumerId, set)) return;
    set->insert(new RegisteredEventTuple{consumerId, filter});
}

void ConsumersData::removeConsumerFromEventSet(DataSet registration, unsigned long long owner) {
    const std::string eventId = getEventIdFromEvent(registration);
    const std::string consumerId = getCounsumerFromEventRegistration(registration);
    Lock lock(mMutex);
    ConsumerSession* session = getSession(consumerId);
    if (!session) return;
    // Registrations of an ended owner may be removed by anyone. The session itself stays, even
    // when its last event goes.
    if (session->getOwner() != owner && ownerAlive(session->getOwner()))
        throw Exception("Consumer id " + consumerId + " belongs to another session");
    auto found = mEvents.find(eventId);
    if (found != mEvents.end()) removeConsumerFromRegisteredTupleSet(consumerId, &found->second);
}

void ConsumersData::removeConsumerFromRegisteredTupleSet(const std::string& consumerId,
                                                         TupleSet* set) {
    Lock lock(mMutex);
    for (auto it = set->begin(); it != set->end();) {
        if ((*it)->consumerId == consumerId) {
            delete *it;
            it = set->erase(it);
        } else {
            ++it;
        }
    }
}

void ConsumersData::removeConsumerFromAllEventSets(const std::string& consumerId) {
    Lock lock(mMutex);
    for (auto& entry : mEvents) removeConsumerFromRegisteredTupleSet(consumerId, &entry.second);
}

void ConsumersData::removeConsumer(const std::string& consumerId) {
    Lock lock(mMutex);
    auto found = mSessions.find(consumerId);
    if (found != mSessions.end()) {
        // The session's destructor posts a waiting answer as aborted, so its client still gets a
        // reply.
        delete found->second;
        mSessions.erase(found);
    }
    removeConsumerFromAllEventSets(consumerId);
}

ConsumerSession* ConsumersData::getSession(const std::string& consumerId) {
    Lock lock(mMutex);
    auto found = mSessions.find(consumerId);
    return found == mSessions.end() ? nullptr : found->second;
}

std::set<std::string> ConsumersData::getRegisteredConsumers(DataSet event) {
    const std::string eventId = getEventIdFromEvent(event);
    DataSet params = event.getAttributeNoThrow("params");
    std::set<std::string> consumers;
    Lock lock(mMutex);
    auto found = mEvents.find(eventId);
    if (found == mEvents.end()) return consumers;
    for (RegisteredEventTuple* tuple : found->second) {
        // A tuple without a filter matches every event with this id. One with a filter needs the
        // event to carry params that contain it, so an event without params reaches only
        // unfiltered consumers.
        if (tuple->filter == DataSet::NullDataSet ||
            (params != DataSet::NullDataSet && contains(params, tuple->filter)))
            consumers.insert(tuple->consumerId);
    }
    return consumers;
}

void ConsumersData::sendToConsumers(const std::set<std::string>& consumers, DataSet event) {
    Lock lock(mMutex);
    // The mutex may have been released since the ids were collected, so each is looked up again
    // and a consumer removed meanwhile is skipped.
    for (const std::string& id : consumers)
        if (ConsumerSession* session = getSession(id)) session->addToSendingQueue(event.clone());
}

bool ConsumersData::isConsumerInRegisteredTupleSet(const std::string& consumerId, TupleSet* set) {
    Lock lock(mMutex);
    for (RegisteredEventTuple* tuple : *set)
        if (tuple->consumerId == consumerId) return true;
    return false;
}

std::string ConsumersData::getEventIdFromEvent(DataSet event) {
    return event.getAttribute("eventId").value("");
}

std::string ConsumersData::getCounsumerFromEventRegistration(DataSet registration) {
    return registration.getAttribute("consumerId").value("");
}

DataSet ConsumersData::getFilterFromEventRegistration(DataSet registration) {
    DataSet text = registration.getAttributeNoThrow("filter");
    if (text == DataSet::NullDataSet) return DataSet::NullDataSet;
    const std::string xml = text.value("");
    DataSet filter;
    try {
        filter = DataSet::fromXML(xml);
    } catch (const std::exception&) {
        filter = DataSet::NullDataSet;
    }
    // A null filter means "match everything", so text that fails to parse must be refused here;
    // stored as null, it would subscribe the consumer to every such event.
    if (filter == DataSet::NullDataSet)
        throw Exception(xml +
                        " is not a valid filter. Filter must be a string representing a valid "
                        "DataSet.");
    return filter;
}
