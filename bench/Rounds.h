#pragma once
// How many rounds a bench that alternates its sides runs, and the median it
// reports of them: one slow round on a shared machine moves a median little,
// a sum or a single run a lot. ZOVRA_BENCH_ROUNDS=n sets the count.
#include <algorithm>
#include <cstdlib>
#include <vector>

namespace bench_rounds {

inline int count(int fallback) {
    const char* text = std::getenv("ZOVRA_BENCH_ROUNDS");
    const int n = text ? std::atoi(text) : fallback;
    return n > 0 ? n : fallback;
}

// The middle value; the mean of the two middle ones for an even count.
inline double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace bench_rounds
