#pragma once
// The answer of a login check. Main thread.
#include <string>

class NASSession;

class LoginCallback {
public:
    // session: the signed-in session (the callee owns it), or null with the
    // reason in message.
    virtual void loginResponse(NASSession* session, const std::string& message) = 0;

protected:
    ~LoginCallback() = default;
};
