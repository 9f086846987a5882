// create.cpp: the initial populations, real-valued and integer-valued, one draw of the streams per gene.
#include <algorithm>
#include <cmath>
#include <limits>

#include "kernels.h"
#include "streams.h"

namespace morvex {
namespace {

constexpr int64_t kChunk = 256;  // genes per batch of draws, a multiple of Streams::kLanes

// Splits the genes first .. first + len - 1 of the flat matrix (the first in column `column`) into runs
// within one row: f(gene, offset in the chunk, run length, column) loops over contiguous columns.
template <class F>
void by_row_runs(int64_t first, int64_t len, int64_t nvar, int64_t &column, F &&f) {
    for (int64_t done = 0; done < len;) {
        const int64_t run = std::min(len - done, nvar - column);
        f(first + done, done, run, column);
        done += run;
        column += run;
        if (column == nvar) column = 0;
    }
}

}  // namespace

void crtrp(Rng &rng, int64_t nind, int64_t nvar, const double *lower, const double *upper, double *out) {
    const int64_t total = nind * nvar;
    if (total == 0) return;
    // lower + u * width can round up to upper itself, and the interval is half-open: every value is
    // held below top, the largest double under upper (lower itself where lower == upper).
    Scratch<double> width(nvar), top(nvar);
    bool wide = false;
    for (int64_t j = 0; j < nvar; ++j) {
        width[j] = upper[j] - lower[j];
        wide |= std::isinf(width[j]);
        top[j] = upper[j] > lower[j] ? std::nextafter(upper[j], -std::numeric_limits<double>::infinity()) : lower[j];
    }
    Streams streams(rng);
    uint64_t w[kChunk];
    int64_t column = 0;
    for (int64_t f0 = 0; f0 < total; f0 += kChunk) {
        const int64_t len = std::min(kChunk, total - f0);
        streams.fill(w, len);
        by_row_runs(f0, len, nvar, column, [&](int64_t at, int64_t k0, int64_t run, int64_t c) {
            const double *lo = lower + c, *hi = upper + c, *wd = width.data() + c, *tp = top.data() + c;
            double *x = out + at;
            const uint64_t *draw = w + k0;
            if (wide) {  // a domain wider than the largest double: the weighted mean stays finite
                for (int64_t j = 0; j < run; ++j) {
                    const double u = unit(draw[j]);
                    x[j] = std::min(lo[j] * (1.0 - u) + hi[j] * u, tp[j]);
                }
            } else {
                for (int64_t j = 0; j < run; ++j) x[j] = std::min(lo[j] + unit(draw[j]) * wd[j], tp[j]);
            }
        });
    }
}

void crtip(Rng &rng, int64_t nind, int64_t nvar, const int64_t *lo, const int64_t *hi, int64_t *out) {
    const int64_t total = nind * nvar;
    if (total == 0) return;
    // The number of values of each column (0 standing for all 2^64), in unsigned arithmetic for the wrap-around.
    Scratch<uint64_t> count(nvar);
    for (int64_t j = 0; j < nvar; ++j) count[j] = static_cast<uint64_t>(hi[j]) - static_cast<uint64_t>(lo[j]) + 1;
    Streams streams(rng);
    uint64_t w[kChunk];
    int64_t column = 0;
    for (int64_t f0 = 0; f0 < total; f0 += kChunk) {
        const int64_t len = std::min(kChunk, total - f0);
        streams.fill(w, len);
        by_row_runs(f0, len, nvar, column, [&](int64_t at, int64_t k0, int64_t run, int64_t c) {
            for (int64_t j = 0; j < run; ++j)
                out[at + j] = static_cast<int64_t>(static_cast<uint64_t>(lo[c + j]) + rng.bounded(w[k0 + j], count[c + j]));
        });
    }
}

}  // namespace morvex
