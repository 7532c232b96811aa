#pragma once
// Checks a user name and password for the local API's sign-in. Main thread.
#include "libaapi/AAPISSessionManager.h"

class LoginCallback;
class OngoingCommandIface;

class BasicLoginHandler {
public:
    virtual ~BasicLoginHandler() = default;
    // Starts a check that answers callback once, later, on the main thread.
    // The returned request belongs to the handler; the caller may abort it
    // (then nothing is answered) until the answer came.
    virtual OngoingCommandIface* asyncLogin(const AAPISSessionManager::credentials& creds,
                                            LoginCallback* callback) = 0;
};
