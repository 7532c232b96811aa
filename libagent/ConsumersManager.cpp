/*
 * Serves the commands that register consumers for events and let them wait for one, and passes
 * raised events on to those registered. The registrations and consumer sessions live in mData;
 * this class adds the command layer, the owner serial taken from the client session, and the
 * locking around steps that must see one state. An event goes from raise through the filters to
 * the matching consumers, and consume picks it up, at once or through a waiting answer.
 */
#include "libagent/ConsumersManager.h"

#include "db/DB.h"
#include "db/NASSession.h"

namespace {

const char* const kClass = "ServerEvents";
ConsumersManager* gInstance = nullptr;

// Callers without a session all share owner 0, so they count as one client when the ownership of a
// consumer id is checked.
unsigned long long ownerOf(NASSession* session) { return session ? session->getSerial() : 0; }

}  // namespace

ConsumersManager* ConsumersManager::getInstnace() {
    if (!gInstance) gInstance = new ConsumersManager(DB::instance());
    return gInstance;
}

void ConsumersManager::resetInstance() {
    delete gInstance;
    gInstance = nullptr;
}

ConsumersManager::ConsumersManager(DB* db) : mDB(db) {
    mDB->registerCommandListener(kClass, "registerEvent", this, CMD_PERM_READ, "");
    mDB->registerCommandListener(kClass, "unregisterEvent", this, CMD_PERM_READ, "");
    mDB->registerCommandListener(kClass, "consumeEvent", this, CMD_PERM_CHANGE, "");
}

ConsumersManager::~ConsumersManager() {
    for (const char* command : {"registerEvent", "unregisterEvent", "consumeEvent"})
        mDB->unregisterCommandListener(kClass, command, "");
}

DataSet ConsumersManager::execute(const std::string&, const std::string& command,
                                  const std::string&, DataSet* param, NASSession* session) {
    if (command == "registerEvent" && param) registerEvent(*param, session);
    if (command == "unregisterEvent" && param) unregisterEvent(*param, session);
    return DataSet::NullDataSet;
}

OngoingCommandIface* ConsumersManager::executeOngoing(const std::string& className,
                                                      const std::string& command,
                                                      const std::string& path, DataSet* param,
                                                      CmdResponseIface* response,
                                                      NASSession* session) {
    // Without a parameter there is no consumer id to wait for, so that case also goes to the base
    // class.
    if (command != "consumeEvent" || !param)
        return CommandListener::executeOngoing(className, command, path, param, response, session);
    return consume(ConsumersData::getCounsumerFromEventRegistration(*param), response, session);
}

void ConsumersManager::registerEvent(DataSet registration, NASSession* session) {
    mData.addConsumerToEventSet(registration, ownerOf(session));
}

void ConsumersManager::unregisterEvent(DataSet registration, NASSession* session) {
    mData.removeConsumerFromEventSet(registration, ownerOf(session));
}

void ConsumersManager::raise(DataSet event) {
    // Held over matching and sending, so no registration can change between the two.
    std::lock_guard<std::recursive_mutex> lock(mData.mutex());
    mData.sendToConsumers(mData.getRegisteredConsumers(event), event);
}

ConsumerSession::QueuedEvent* ConsumersManager::consume(const std::string& consumerId,
                                                        CmdResponseIface* response,
                                                        NASSession* session) {
    DataSet event;
    {
        std::lock_guard<std::recursive_mutex> lock(mData.mutex());
        ConsumerSession* consumer = mData.bindSession(consumerId, ownerOf(session));
        // A non-null result means nothing was queued and the response is kept for later; on null,
        // event holds the answer.
        if (ConsumerSession::QueuedEvent* waiting = consumer->getCurrentEvent(response, event))
            return waiting;
    }
    // Answered before returning, outside the locks: the client may call in.
    response->cmdComplete(event);
    return nullptr;
}
