/*
 * Counts login attempts per key in a map and refuses a key once it has used its tries. canLogin
 * drives it: it sweeps aged entries, finds or creates the key's entry, then counts the attempt.
 * Uptime decides when an entry ages, and delGoodLogin drops the count at once.
 */
#include "common/BadLogin.h"

#include "common/Uptime.h"

namespace {
const unsigned kForgetAfter = 61;
const int kAllowedAttempts = 3;

// With attempts allowed at 100, 101 and 102, a fourth is refused until 163, when the age reaches
// 61.
bool aged(const BadLogin::loginTrackVal& track, unsigned now) {
    return now - static_cast<unsigned>(track.lastAllowed) >= kForgetAfter;
}
}  // namespace

bool BadLogin::canLogin(const std::string& key) {
    const unsigned now = rs_uptime();
    // Once per second is enough to forget old keys; a flood of attempts
    // within one second does not walk the table each time.
    if (now != mLastSweep) {
        clearOldLoginTracks();
        mLastSweep = now;
    }
    if (key.empty()) return true;
    auto found = mTracks.find(key);
    if (found != mTracks.end() && aged(found->second, now)) {
        mTracks.erase(found);
        found = mTracks.end();
    }
    if (found == mTracks.end()) {
        if (mTracks.size() >= kMaxTracks && !makeRoom(now)) return false;
        found = mTracks.emplace(key, loginTrackVal()).first;
    }
    loginTrackVal& track = found->second;
    ++track.attempts;
    // A refused attempt leaves lastAllowed alone, so trying again does not prolong the wait.
    if (track.attempts > kAllowedAttempts) return false;
    track.lastAllowed = static_cast<int>(now);
    return true;
}

void BadLogin::delGoodLogin(const std::string& key) { mTracks.erase(key); }

void BadLogin::clearOldLoginTracks() {
    const unsigned now = rs_uptime();
    for (auto it = mTracks.begin(); it != mTracks.end();) {
        if (aged(it->second, now))
            it = mTracks.erase(it);
        else
            ++it;
    }
}

bool BadLogin::makeRoom(unsigned now) {
    for (auto it = mTracks.begin(); it != mTracks.end(); ++it) {
        // A key with three attempts is already held up, since its next one would be refused.
        if (it->second.attempts < kAllowedAttempts || aged(it->second, now)) {
            mTracks.erase(it);
            return true;
        }
    }
    return false;
}
