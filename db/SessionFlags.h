#pragma once
// The four option flags a session is made with, in the order its creators
// give them. A plain value.
struct SessionFlags {
    // What every session creator of the agent gives: B and admin set.
    static constexpr SessionFlags standard() { return {true, true, false, false}; }

    bool flagB = false;
    bool admin = false;
    bool flagC = false;
    bool flagD = false;
};
