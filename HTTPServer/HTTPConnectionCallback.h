#pragma once
// The owner of HTTP connections, told when a connection starts waiting for
// a request (it may then be evicted) and once when it reached its final
// state. Called from inside the connection's own state machine, so the owner
// must not destroy the connection there. Main thread.
class HTTPConnHandler;

class HTTPConnectionCallback {
public:
    virtual ~HTTPConnectionCallback() = default;
    virtual void idle(HTTPConnHandler* connection) = 0;
    virtual void terminated(HTTPConnHandler* connection) = 0;
};
