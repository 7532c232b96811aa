#include "common/BadLogin.h"

#include "common/Uptime.h"

namespace {
const unsigned kForgetAfter = 61;
const int kAllowedAttempts = 3;
}  // namespace

bool BadLogin::canLogin(const std::string& key) {
    clearOldLoginTracks();
    if (key.empty()) return true;
    loginTrackVal& track = mTracks[key];
    ++track.attempts;
    if (track.attempts > kAllowedAttempts) return false;
    track.lastAllowed = static_cast<int>(rs_uptime());
    return true;
}

void BadLogin::delGoodLogin(const std::string& key) { mTracks.erase(key); }

void BadLogin::clearOldLoginTracks() {
    unsigned now = rs_uptime();
    for (auto it = mTracks.begin(); it != mTracks.end();) {
        if (now - static_cast<unsigned>(it->second.lastAllowed) >= kForgetAfter)
            it = mTracks.erase(it);
        else
            ++it;
    }
}
