// create.cpp: the initial populations, real-valued and integer-valued.
#include <cmath>

#include "kernels.h"

namespace morvex {

void crtrp(Rng &rng, int64_t nind, int64_t nvar, const double *lower, const double *upper, double *out) {
    // Per column: the width and the largest value below upper, since lower + u*width can round up to
    // upper itself and the interval is half-open.
    Scratch<double> width(nvar), top(nvar);
    bool wide = false;
    for (int64_t j = 0; j < nvar; ++j) {
        width[j] = upper[j] - lower[j];
        wide |= !std::isfinite(width[j]);
        top[j] = upper[j] > lower[j] ? std::nextafter(upper[j], lower[j]) : lower[j];
    }
    for (int64_t i = 0; i < nind; ++i) {
        double *row = out + i * nvar;
        if (!wide) {
            for (int64_t j = 0; j < nvar; ++j) {
                const double x = lower[j] + rng.uniform() * width[j];
                row[j] = x < top[j] ? x : top[j];
            }
        } else {
            // A domain wider than the largest double still has a finite weighted-mean form.
            for (int64_t j = 0; j < nvar; ++j) {
                const double u = rng.uniform();
                const double x = lower[j] * (1.0 - u) + upper[j] * u;
                row[j] = x < top[j] ? x : top[j];
            }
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
