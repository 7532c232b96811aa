#pragma once
#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace agenttest {

// Polls condition until it holds or timeoutMs of wall time have passed, the
// time the condition itself takes included, so that a slow check (X tools, a
// child under TSan) still gives up when it should. It polls every
// millisecond at first, so that a quick event costs a quick test, then less
// often, up to every 50 ms; one last check comes after the time is up.
inline bool eventually(const std::function<bool()>& condition, int timeoutMs = 120000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (int pause = 1; std::chrono::steady_clock::now() < end; pause = std::min(pause * 2, 50)) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    }
    return condition();
}

}  // namespace agenttest
