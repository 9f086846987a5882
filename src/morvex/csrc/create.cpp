// create.cpp: the initial populations, real-valued and integer-valued.
#include <cmath>

#include "kernels.h"

namespace morvex {

void crtrp(Rng &rng, int64_t nind, int64_t nvar, const double *lower, const double *upper, double *out) {
    for (int64_t i = 0; i < nind; ++i) {
        double *row = out + i * nvar;
        for (int64_t j = 0; j < nvar; ++j) {
            const double lo = lower[j], hi = upper[j];
            const double u = rng.uniform(), width = hi - lo;
            // A domain wider than the largest double still has a finite midpoint form.
            double x = std::isfinite(width) ? lo + u * width : lo * (1.0 - u) + hi * u;
            // lo + u*(hi - lo) can round up to hi; the interval is half-open.
            if (x >= hi) x = hi > lo ? std::nextafter(hi, lo) : lo;
            row[j] = x;
        }
    }
}

void crtip(Rng &rng, int64_t nind, int64_t nvar, const int64_t *lo, const int64_t *hi, int64_t *out) {
    for (int64_t i = 0; i < nind; ++i) {
        int64_t *row = out + i * nvar;
        for (int64_t j = 0; j < nvar; ++j) {
            const uint64_t span = static_cast<uint64_t>(hi[j]) - static_cast<uint64_t>(lo[j]);
            const uint64_t r = span == UINT64_MAX ? rng.u64() : rng.below(span + 1);
            row[j] = static_cast<int64_t>(static_cast<uint64_t>(lo[j]) + r);
        }
    }
}

}  // namespace morvex
