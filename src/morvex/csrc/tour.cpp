// tour.cpp: the 2-opt descent of a closed tour, first improvement, O(n^2) move evaluations per pass.
#include "tour.h"

#include <algorithm>

namespace morvex {

double tour_length(const double *d, int64_t n, const int64_t *t) {
    double length = 0.0;
    for (int64_t k = 0; k + 1 < n; ++k) length += d[t[k] * n + t[k + 1]];
    return length + d[t[n - 1] * n + t[0]];
}

double two_opt(const double *d, int64_t n, int64_t *t) {
    double length = tour_length(d, n, t);
    // a move must gain more than rounding can fake, or the passes could cycle
    const double eps = 1e-12 * std::max(length, 1.0);
    for (bool improved = true; improved;) {
        improved = false;
        for (int64_t i = 0; i + 2 < n; ++i) {
            const int64_t a = t[i];
            int64_t b = t[i + 1];
            double dab = d[a * n + b];
            // reversing t[i+1 .. j] swaps edges (a, b), (c, e) for (a, c), (b, e); (0, n-1) share a city
            for (int64_t j = i + 2; j < (i == 0 ? n - 1 : n); ++j) {
                const int64_t c = t[j], e = t[j + 1 == n ? 0 : j + 1];
                const double delta = d[a * n + c] + d[b * n + e] - dab - d[c * n + e];
                if (delta < -eps) {
                    std::reverse(t + i + 1, t + j + 1);
                    length += delta;
                    improved = true;
                    b = t[i + 1];
                    dab = d[a * n + b];
                }
            }
        }
    }
    return tour_length(d, n, t);
}

}  // namespace morvex
