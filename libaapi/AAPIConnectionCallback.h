#pragma once
// The owner of an AAPI connection: told once, from inside the connection's
// own run on the main thread, that the connection has ended. The owner
// destroys the handler later (deferred), never inside this call.
class AAPIConnHandler;

class AAPIConnectionCallback {
public:
    virtual ~AAPIConnectionCallback() = default;
    virtual void terminated(AAPIConnHandler* conn) = 0;
};
