#pragma once
// A body sender that was told to wait (kAsyncWouldBlock): sendNow() says the
// channel has room again. Called on the main thread; not owned by the caller.
class AsyncMsgCallback {
public:
    virtual ~AsyncMsgCallback() = default;
    virtual void sendNow() = 0;
};
