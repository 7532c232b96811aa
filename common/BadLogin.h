#pragma once
// Tracks failed local login attempts per key: three attempts are allowed,
// then further ones are refused until 61 seconds after the last allowed one.
// No lock of its own: the login handler that owns it serialises the calls.
#include <map>
#include <string>

class BadLogin {
public:
    struct loginTrackVal {
        int attempts = 0;
        int lastAllowed = 0;  // uptime seconds
    };

    // Counts the attempt and answers whether it may go ahead.
    bool canLogin(const std::string& key);
    void delGoodLogin(const std::string& key);
    void clearOldLoginTracks();

private:
    std::map<std::string, loginTrackVal> mTracks;
};
