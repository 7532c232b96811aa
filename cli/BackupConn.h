#pragma once
// One client connection to the agent: sends one request (path, method, body
// text) at a time and returns whether the agent answered 200, with the whole
// answer text. Owns its AAPI client channel and closes it when destroyed or
// by closeConnection. One thread at a time; constructing one rewrites the
// process-wide connection callback (always the same) and, when a disconnect
// callback is given, the process-wide disconnect callback that every
// BackupConn then shares.
#include "cli/AAPIC.h"

#include <string>

class BackupConn {
public:
    explicit BackupConn(AAPIC_disconn_callback disconnectCallback = nullptr, const std::string& channelName = "");
    ~BackupConn();
    BackupConn(const BackupConn&) = delete;
    BackupConn& operator=(const BackupConn&) = delete;

    // 0 when the agent answered 200, else -1. answer (optional) receives the
    // body whatever the status; it stays empty when the exchange broke.
    int SendToBackService(const std::string& request, const std::string& path, int method,
                          std::string* answer = nullptr);
    // 0 after a success, -1 after a failure, or the connect step's own code
    // (-2: the user may not open the agent's socket) when the exchange did
    // not start.
    int GetLastError() const { return mLastError; }
    // True when the last exchange failed before the agent's status arrived.
    bool exchangeBroke() const { return mBroken; }
    // The agent turned this user away (its answer says who it admits).
    bool refusedUser() const { return mLastStatus == kRefusedUserStatus; }
    // Why the last exchange broke, as one sentence that
    // names the agent's socket and the system's reason; for a socket that
    // refused this user, the group whose members it admits.
    std::string describeBrokenExchange() const;
    // Releases the channel; later exchanges answer -1.
    void closeConnection();
    // No receive time-out, for a caller that waits on long answers.
    void setEndlessChannel();

private:
    static constexpr unsigned kRefusedUserStatus = 403;
    AAPIC_channel* mChannel;
    int mLastError = 0;
    int mLastErrno = 0;         // the socket layer's errno of the broken exchange
    bool mBroken = false;
    unsigned mLastStatus = 0;   // the agent's status of the last exchange, 0 when none came
    bool mNotSent = false;      // it broke before the request reached the agent
    std::string mChannelName;
};

// The rest of the current response body as one text; empty when a read failed.
std::string read_aapic_body_to_string(AAPIC_channel* channel);

// The connection callback BackupConn installs: accepts both events.
int KOLPHelper_connCallback(E_ConnectionEv event, void* info);
