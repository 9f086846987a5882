// binary.h: bit-flip mutation and decoding of plain and Gray-coded bit strings; nothing here knows Python.
#pragma once

#include <cstdint>
#include <type_traits>

#include "rng.h"

namespace morvex {

// The flat index of the first of `count` elements that is neither 0 nor 1, or -1.
template <class T>
int64_t find_non_bit(const T *v, int64_t count) {
    for (int64_t i = 0; i < count; ++i)
        if (!(v[i] == T(0) || v[i] == T(1))) return i;
    return -1;
}

// out[k] = (in[k] != 0), then each of the `count` bits flipped with probability pm (geometric gaps
// between flips, so the cost grows with the flips made). in and out may be the same buffer.
void flip_bits(Rng &rng, double pm, int64_t count, const uint8_t *in, uint8_t *out);

// Row r of `bits` (rows x cols bytes, nonzero meaning 1) holds nvar fields, field j of lengths[j]
// bits (1 .. 64, most significant first, sum = cols), plain or reflected Gray code. Field j of row r
// becomes out[r * nvar + j] = lower_j + t (upper_j - lower_j) with t = v / (2^L - 1), v the field's
// value: exact at both ends and non-decreasing in v.
void decode_bits(bool gray, int64_t rows, int64_t cols, int64_t nvar, const int64_t *lengths, const uint8_t *bits,
                 const double *lower, const double *upper, double *out);

}  // namespace morvex
