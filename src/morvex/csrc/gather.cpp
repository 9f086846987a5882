// gather.cpp: copies of whole rows picked by index.
#include "gather.h"

#include <cstring>

namespace morvex {

void gather_rows(const void *src, size_t row_bytes, const int64_t *idx, size_t count, void *dst) {
    const unsigned char *from = static_cast<const unsigned char *>(src);
    unsigned char *to = static_cast<unsigned char *>(dst);
    for (size_t t = 0; t < count; ++t)
        std::memcpy(to + row_bytes * t, from + row_bytes * static_cast<size_t>(idx[t]), row_bytes);
}

}  // namespace morvex
