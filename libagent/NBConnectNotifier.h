#pragma once
// The receiver of a connector's one report (NonBlockingConnector,
// NonBlockingSSLConnector). notify runs on the main thread after the
// connector has deleted itself; the descriptor stays the caller's.
#include <string>

enum NBConnectRC {
    NB_CONNECT_OK = 0,
    NB_CONNECT_FAILED = -1,
    NB_CONNECT_TIMEOUT = -2,
};

class NBConnectNotifier {
public:
    NBConnectNotifier() = default;
    virtual ~NBConnectNotifier() = default;
    NBConnectNotifier(const NBConnectNotifier&) = delete;
    NBConnectNotifier& operator=(const NBConnectNotifier&) = delete;

    // verifyResult is OpenSSL's verification result (TLS), 0 for TCP.
    virtual void notify(int fd, NBConnectRC rc, int verifyResult, std::string message) = 0;
};
