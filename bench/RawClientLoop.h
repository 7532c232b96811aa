#pragma once

#include "tests/support/AAPITestClient.h"

#include <benchmark/benchmark.h>

#include <functional>
#include <string>

// The bare test client's request loop, the yardstick the client benchmarks
// stand beside: GETs path on one connection until the state ends, answering
// false (the state skipped with an error) when a connect or an answer fails.
inline bool runRawClientGets(benchmark::State& state, const std::string& socketPath, const std::string& path,
                             const std::function<bool(const AAPITestResponse&)>& answered) {
    AAPITestClient client;
    if (client.connectTo(socketPath) != 0) {
        state.SkipWithError("connect failed");
        return false;
    }
    AAPITestResponse response;
    for (auto _ : state) {
        if (!client.request(0, path, "", response) || !answered(response)) {
            state.SkipWithError("request failed");
            return false;
        }
    }
    return true;
}
