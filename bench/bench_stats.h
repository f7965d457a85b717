// The figures a benchmark prints for a series of runs: median, min and max.
#pragma once

#include <algorithm>
#include <vector>

namespace bench {

struct Stats {
    double median = 0, min = 0, max = 0;
};

// All zero for no values.
inline Stats stats(std::vector<double> v) {
    Stats s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    s.min = v.front();
    s.max = v.back();
    s.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    return s;
}

}  // namespace bench
