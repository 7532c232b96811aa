#pragma once
// The clients' platform event handler: where per-user agent channels exist
// it names the caller's channel and pumps the platform's events. One per
// process, created on first use by GetInstance and kept until the process
// ends; its platform's file (EventHandler_<platform>.cpp) defines it.
// Kept in its own namespace: the agent has an unrelated EventHandler.
#include <QString>

namespace aapic {

class EventHandler {
public:
    virtual ~EventHandler() = default;
    // 0 when nothing was pending.
    virtual int handleEvents() = 0;
    // True when each user has an agent channel of their own, named in
    // channelName.
    virtual bool isMultiUserMode(QString& channelName) = 0;

    static EventHandler& GetInstance();
};

}  // namespace aapic
