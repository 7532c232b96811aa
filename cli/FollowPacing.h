#pragma once
// The pace of zovractl's follow loops. The agent tells nobody when a run, a
// task or a change ends: a loop sees it by asking again. The first asks come
// soon, so that the end of a short run shows at once; the pauses then grow
// to a second, so that following a long run costs the agent no more than an
// ask a second. A pause counts from the ask before it, so a slow answer
// shortens the next pause. Times are read on the uptime clock
// (common/Uptime.h), which tests replace. Single-threaded.
class FollowPacing {
public:
    static constexpr unsigned kFirstPauseMs = 50;
    static constexpr unsigned kLongestPauseMs = 1000;

    // The first ask is taken to be now.
    FollowPacing();
    // Returns once the uptime has moved on by nextPauseMs() since the last
    // ask (the pacing's start or the last pause's return), which then is
    // the next ask; each pause is half as long again as the one before, up
    // to the longest.
    void pause();
    unsigned nextPauseMs() const { return mNextMs; }
    // Since the pacing began.
    unsigned elapsedMs() const;

private:
    unsigned mStartMs;
    unsigned mAskedMs;
    unsigned mNextMs = kFirstPauseMs;
};
