#pragma once
// An event that local clients can wait for ("consumeEvent"): raising it
// queues {eventId, params} for every consumer registered for the id whose
// filter the parameters contain. Any thread may raise.
#include "db/DataSet.h"

#include <string>

class ServerEvent {
public:
    explicit ServerEvent(const std::string& eventId) : mEventId(eventId) {}

    void raiseEvent(DataSet params);
    void operator()(DataSet params) { raiseEvent(params); }
    void operator()() { raiseEvent(DataSet::NullDataSet); }

    const std::string& getEventId() const { return mEventId; }

private:
    std::string mEventId;
};
