#pragma once
// Tracks failed local login attempts per key: three attempts are allowed,
// then further ones are refused until 61 seconds after the last allowed one.
// The table holds at most kMaxTracks keys, so a flood of new keys cannot
// grow it: a new key takes the place of one that has tries left, never of
// one that is held up; when every key is held up, the new one is refused.
// No lock of its own: the login handler that owns it serialises the calls.
#include <cstddef>
#include <map>
#include <string>

class BadLogin {
public:
    static constexpr size_t kMaxTracks = 4096;

    struct loginTrackVal {
        int attempts = 0;
        int lastAllowed = 0;  // uptime seconds
    };

    // Counts the attempt and answers whether it may go ahead.
    bool canLogin(const std::string& key);
    void delGoodLogin(const std::string& key);
    void clearOldLoginTracks();
    size_t size() const { return mTracks.size(); }

private:
    // Frees a place for a new key; false when every key is held up.
    bool makeRoom(unsigned now);

    std::map<std::string, loginTrackVal> mTracks;
    unsigned mLastSweep = 0;
};
