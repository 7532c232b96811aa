#pragma once
#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace agenttest {

// Polls condition until it holds or timeoutMs of polling have passed: at
// first every millisecond, so that a quick event costs a quick test, then
// less often, up to every 50 ms.
inline bool eventually(const std::function<bool()>& condition, int timeoutMs = 120000) {
    int pause = 1;
    for (int waited = 0; waited < timeoutMs; waited += pause, pause = std::min(pause * 2, 50)) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    }
    return condition();
}

}  // namespace agenttest
