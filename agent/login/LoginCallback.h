#pragma once
// The answer of a login check. Main thread.
#include <string>

class NASSession;

// Why a check gave no session; the sign-in request answers each kind with
// its own status.
enum class LoginRefusal {
    None,             // a session was given
    BadCredentials,   // wrong name or password, or an account without rights
    TooManyAttempts,  // throttled: the client must wait
    UnknownPeer,      // nothing tells whose connection asked
    Aborted,          // the check could not run to its end
};

class LoginCallback {
public:
    // session: the signed-in session (the callee owns it), or null with the
    // refusal and its text in message.
    virtual void loginResponse(NASSession* session, LoginRefusal refusal, const std::string& message) = 0;

protected:
    ~LoginCallback() = default;
};
