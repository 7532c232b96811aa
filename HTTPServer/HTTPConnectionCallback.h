#pragma once
// The owner of HTTP connections, told once when a connection reached its
// final state. Called from inside the connection's own state machine, so
// the owner must not destroy the connection there. Main thread.
class HTTPConnHandler;

class HTTPConnectionCallback {
public:
    virtual ~HTTPConnectionCallback() = default;
    virtual void terminated(HTTPConnHandler* connection) = 0;
};
