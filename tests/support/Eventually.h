#pragma once
#include <chrono>
#include <functional>
#include <thread>

namespace agenttest {

// Polls condition every 50 ms until it holds or timeoutMs have passed.
inline bool eventually(const std::function<bool()>& condition, int timeoutMs = 120000) {
    for (int waited = 0; waited < timeoutMs; waited += 50) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

}  // namespace agenttest
