// permutation.h: crossover and mutation of rows that are permutations of 0 .. n-1; nothing here knows Python.
#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "rng.h"

namespace morvex {

enum class PermCrossover { PartiallyMapped, Order, Cycle, EdgeRecombination };
enum class PermMutation { Swap, Inversion, Insertion, Scramble };

// Where a matrix stops being a matrix of permutations: row `row`, column `col` holds a value outside
// 0 .. n-1 (first < 0) or the value already seen in column `first` of that row.
struct PermFault {
    int64_t row = -1, col = -1, first = -1;
    explicit operator bool() const { return row >= 0; }
};

// The first fault of a rows x n matrix of integers of type T, or none. Works on the caller's own dtype,
// so that a value is judged before any conversion could wrap it.
template <class T>
PermFault find_non_permutation(const T *v, int64_t rows, int64_t n) {
    // seen[x] holds the row number + 1 of the last row in which x appeared, so it is never reset.
    std::vector<int64_t> seen(static_cast<size_t>(n), 0), where(static_cast<size_t>(n));
    for (int64_t i = 0; i < rows; ++i) {
        const T *row = v + i * n;
        for (int64_t j = 0; j < n; ++j) {
            const T x = row[j];
            bool inside;
            if constexpr (std::is_signed<T>::value) {
                inside = x >= 0 && static_cast<uint64_t>(x) < static_cast<uint64_t>(n);
            } else {
                inside = static_cast<uint64_t>(x) < static_cast<uint64_t>(n);
            }
            if (!inside) return {i, j, -1};
            const size_t k = static_cast<size_t>(x);
            if (seen[k] == i + 1) return {i, j, where[k]};
            seen[k] = i + 1;
            where[k] = j;
        }
    }
    return {};
}

// Whether every row of a rows x n matrix of integers of type T is a permutation of 0 .. n-1: the
// rows' values all below n (as unsigned, so negative ones are not) and, marked in a bit set, n bits
// set. Branch-free within a row, so that find_non_permutation() only runs to word the error.
template <class T>
bool rows_are_permutations(const T *v, int64_t rows, int64_t n) {
    const uint64_t un = static_cast<uint64_t>(n);
    auto as_u = [](T x) {
        if constexpr (std::is_signed<T>::value) return static_cast<uint64_t>(static_cast<int64_t>(x));
        else return static_cast<uint64_t>(x);
    };
    if (n <= 64) {
        // A value of 64 or more sets a bit of `high` above the low 6; one from n to 63 sets a bit of
        // the mask above n - 1.
        const uint64_t full = n == 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
        uint64_t bad = 0, high = 0;
        for (int64_t i = 0; i < rows; ++i) {
            const T *row = v + i * n;
            // Four masks side by side: one would make every element wait on the one before.
            uint64_t m[4] = {0, 0, 0, 0};
            int64_t j = 0;
            for (; j + 4 <= n; j += 4)
                for (int t = 0; t < 4; ++t) {
                    const uint64_t u = as_u(row[j + t]);
                    high |= u;
                    m[t] |= uint64_t{1} << (u & 63);
                }
            for (; j < n; ++j) {
                const uint64_t u = as_u(row[j]);
                high |= u;
                m[0] |= uint64_t{1} << (u & 63);
            }
            bad |= (m[0] | m[1] | m[2] | m[3]) ^ full;
        }
        return !(bad | (high >> 6));
    }
    const int64_t words = (n + 63) / 64;
    std::vector<uint64_t> bits(static_cast<size_t>(words));
    for (int64_t i = 0; i < rows; ++i) {
        const T *row = v + i * n;
        std::fill(bits.begin(), bits.end(), 0);
        uint64_t bad = 0;
        for (int64_t j = 0; j < n; ++j) {
            const uint64_t u = as_u(row[j]);
            bad |= u >= un;
            const uint64_t k = u < un ? u : 0;
            bits[k >> 6] |= uint64_t{1} << (k & 63);
        }
        // n values below n make a permutation exactly when all n bits are set.
        const uint64_t last = n % 64 == 0 ? ~uint64_t{0} : (uint64_t{1} << (n % 64)) - 1;
        uint64_t missing = bits[static_cast<size_t>(words - 1)] ^ last;
        for (int64_t w = 0; w + 1 < words; ++w) missing |= ~bits[static_cast<size_t>(w)];
        if (bad || missing) return false;
    }
    return true;
}

// out receives the children: rows (0, 1), (2, 3), ... of each of `groups` contiguous groups crossed
// with probability prob, the others copied from in (rows x n, every row a permutation of 0 .. n-1,
// n >= 2). in and out may not overlap.
void recombine_permutations(Rng &rng, PermCrossover op, double prob, int64_t rows, int64_t n, int64_t groups,
                            const int64_t *in, int64_t *out);

// out = in with each row mutated with probability pm by one move of the operator.
void mutate_permutations(Rng &rng, PermMutation op, double pm, int64_t rows, int64_t n, const int64_t *in,
                         int64_t *out);

}  // namespace morvex
