#pragma once
// Observes server events the way a local client does: a consumer registered
// with the process's ConsumersManager for the given event ids, whose queued
// events are taken with "consumeEvent" (answered at once while some wait).
// The manager is dropped with the recorder, before the fixture's database.
//
// Threads: main thread only.
#include "db/CmdResponseIface.h"
#include "libagent/ConsumersManager.h"

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

class ServerEventRecorder {
public:
    explicit ServerEventRecorder(std::initializer_list<const char*> eventIds) {
        for (const char* id : eventIds) {
            DataSet registration(DataSet::OBJ);
            registration.setAttribute("eventId", DataSet(id));
            registration.setAttribute("consumerId", DataSet(kConsumer));
            ConsumersManager::getInstnace()->registerEvent(registration, nullptr);
        }
    }
    ~ServerEventRecorder() { ConsumersManager::resetInstance(); }
    ServerEventRecorder(const ServerEventRecorder&) = delete;
    ServerEventRecorder& operator=(const ServerEventRecorder&) = delete;

    // Every event received so far as {eventId, params} in the order raised;
    // params is the null data set for an event raised without any.
    const std::vector<std::pair<std::string, DataSet>>& events() {
        ConsumersManager* manager = ConsumersManager::getInstnace();
        ConsumerSession* consumer = manager->data().getSession(kConsumer);
        while (consumer && consumer->pendingCount() > 0) {
            Answer answer;
            manager->consume(kConsumer, &answer, nullptr);
            mEvents.emplace_back(answer.event.getAttribute("eventId").value(""),
                                 answer.event.getAttributeNoThrow("params"));
        }
        return mEvents;
    }

private:
    struct Answer : CmdResponseIface {
        DataSet event;
        void cmdComplete(DataSet answer) override { event = answer; }
        void cmdError(int, const std::string&) override {}
        void cmdAborted() override {}
    };

    static constexpr const char* kConsumer = "test-recorder";
    std::vector<std::pair<std::string, DataSet>> mEvents;
};
