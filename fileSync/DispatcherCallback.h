#pragma once
// Told by the frame reader when it ends with an error while the multiplexer
// is not stopping; the owner of the connection then closes it. Called on the
// reader thread.
class DispatcherCallback {
public:
    virtual ~DispatcherCallback() = default;
    virtual void terminated() = 0;
};
