// tour.h: the 2-opt descent of a closed tour over a symmetric distance matrix.
#pragma once

#include <cstdint>

namespace morvex {

// Length of the closed tour t (n cities) over the row-major n x n matrix d.
double tour_length(const double *d, int64_t n, const int64_t *t);

// Improves the permutation t of 0 .. n-1 in place until no 2-opt move shortens it; returns its length.
double two_opt(const double *d, int64_t n, int64_t *t);

}  // namespace morvex
