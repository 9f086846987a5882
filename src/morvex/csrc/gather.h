// gather.h: copies of whole rows picked by index (the selected rows of a population).
#pragma once

#include <cstddef>
#include <cstdint>

namespace morvex {

// dst row t = src row idx[t], rows of row_bytes bytes each; src and dst do not overlap.
void gather_rows(const void *src, size_t row_bytes, const int64_t *idx, size_t count, void *dst);

}  // namespace morvex
