#include "libagent/ServerEvent.h"

#include "libagent/ConsumersManager.h"

void ServerEvent::raiseEvent(DataSet params) {
    DataSet event(DataSet::OBJ);
    event.setAttribute("eventId", DataSet(mEventId.c_str()));
    // The raiser's tree stays its own: consumers get copies.
    if (params != DataSet::NullDataSet) event.setAttribute("params", params.clone());
    ConsumersManager::getInstnace()->raise(event);
}
