/*
 * Ties one connection's descriptors to a single callback through small handlers that register in
 * their constructor and unregister in their destructor. The owner then calls select() to say which
 * directions matter. The callback is not told which descriptor woke it, so it must find out for
 * itself.
 */
#include "libagent/ConnectionSocketHandlers.h"

#include "libagent/EventHandler.h"
#include "libagent/ServiceDispatcher.h"

class ConnectionSocketHandlers::Handler : public EventHandler {
public:
    Handler(ServiceDispatcher* dispatcher, int fd, const char* label, const std::function<void()>& onEvents)
        : EventHandler(EVENT_SEMANTICS_DEFAULT, label), mDispatcher(dispatcher), mOnEvents(onEvents) {
        // The descriptor is set first, so the dispatcher receives a handler that already has it.
        setSocket(fd);
        mDispatcher->registerSocketHandler(this);
    }
    ~Handler() override { mDispatcher->unregisterSocketHandler(this); }
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;

    void handleEvents() override { mOnEvents(); }

private:
    ServiceDispatcher* mDispatcher;
    // Refers to the owner's mOnEvents, which is declared before the handlers and so destroyed
    // after them.
    const std::function<void()>& mOnEvents;
};

ConnectionSocketHandlers::ConnectionSocketHandlers(ServiceDispatcher* dispatcher, int readFd, int writeFd,
                                                   const char* label, std::function<void()> onEvents)
    : mDispatcher(dispatcher), mOnEvents(std::move(onEvents)) {
    if (readFd >= 0) mRead = registered(readFd, label);
    mShared = mRead && writeFd == readFd;
    if (writeFd >= 0 && !mShared) mWrite = registered(writeFd, label);
}

// Defined here because destroying the unique_ptr members needs the complete Handler.
ConnectionSocketHandlers::~ConnectionSocketHandlers() = default;

std::unique_ptr<ConnectionSocketHandlers::Handler> ConnectionSocketHandlers::registered(int fd,
                                                                                         const char* label) {
    return std::make_unique<Handler>(mDispatcher, fd, label, mOnEvents);
}

void ConnectionSocketHandlers::select(int readType, int writeType) {
    if (mShared) {
        // One handler holds one select type: read 1 and write 2 become 3, where two separate calls
        // would leave only the last.
        mRead->setSelectType(readType | writeType);
        return;
    }
    if (mRead) mRead->setSelectType(readType);
    if (mWrite) mWrite->setSelectType(writeType);
}
