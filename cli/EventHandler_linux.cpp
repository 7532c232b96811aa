#include "cli/EventHandler.h"

namespace aapic {

namespace {

// One agent socket serves every user here, and the clients have no
// platform events to pump.
class EventHandlerLinux : public EventHandler {
public:
    int handleEvents() override { return 0; }
    bool isMultiUserMode(QString& channelName) override {
        channelName.clear();
        return false;
    }
};

}  // namespace

EventHandler& EventHandler::GetInstance() {
    static EventHandlerLinux instance;
    return instance;
}

}  // namespace aapic
