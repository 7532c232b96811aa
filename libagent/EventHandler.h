#pragma once
// Base of the socket handlers of the main loop: handleEvents() runs on the
// main thread when the descriptor is ready in the direction(s) of the select
// type (1 readable, 2 writable, 3 both, 0 none). Owners unregister a handler
// before destroying it; one destroyed while registered is logged and taken
// off the loop so the loop never reaches a dead handler.
#include <atomic>

class ServiceDispatcher;

enum EventSemantics { EVENT_SEMANTICS_DEFAULT = 0 };

class EventHandler {
public:
    EventHandler(EventSemantics semantics, const char* label);
    virtual ~EventHandler();
    EventHandler(const EventHandler&) = delete;
    EventHandler& operator=(const EventHandler&) = delete;

    virtual void handleEvents() = 0;

    void setSocket(int fd) { mSocket = fd; }
    int getSocket() const { return mSocket; }
    void setSelectType(int type) { mSelectType = type; }
    int getSelectType() const { return mSelectType; }
    const char* getLabel() const { return mLabel; }

    // The dispatcher this handler is registered with, null when not.
    std::atomic<ServiceDispatcher*> mRegisterdAt{nullptr};

private:
    std::atomic<int> mSocket{-1};
    std::atomic<int> mSelectType{0};
    char mLabel[64];
};
