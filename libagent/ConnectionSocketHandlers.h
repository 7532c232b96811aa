#pragma once
// The main-loop handlers of one connection's read and write descriptors,
// registered with the dispatcher for as long as this object lives and
// unregistered before they are destroyed. When both directions use one
// descriptor, one handler serves both and its select type joins the two
// interests. Main thread only; the descriptors are not owned and must stay
// open while this object lives.
#include <functional>
#include <memory>

class EventHandler;
class ServiceDispatcher;

class ConnectionSocketHandlers {
public:
    // A negative descriptor gets no handler. onEvents runs when a
    // registered descriptor is ready in a direction it was selected for.
    ConnectionSocketHandlers(ServiceDispatcher* dispatcher, int readFd, int writeFd, const char* label,
                             std::function<void()> onEvents);
    ~ConnectionSocketHandlers();
    ConnectionSocketHandlers(const ConnectionSocketHandlers&) = delete;
    ConnectionSocketHandlers& operator=(const ConnectionSocketHandlers&) = delete;

    // Select types (1 readable, 2 writable) of the read and the write side.
    void select(int readType, int writeType);

private:
    class Handler;

    std::unique_ptr<Handler> registered(int fd, const char* label);

    ServiceDispatcher* mDispatcher;
    std::function<void()> mOnEvents;
    std::unique_ptr<Handler> mRead;
    // Null when the write side shares the read side's descriptor.
    std::unique_ptr<Handler> mWrite;
    bool mShared = false;
};
