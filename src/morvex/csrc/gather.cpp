// gather.cpp: copies of whole rows picked by index.
#include "gather.h"

#include <cstdint>
#include <cstring>

namespace morvex {

namespace {

// Rows of whole 8-byte words, copied word by word: a library call per short row costs more than
// the copy itself.
void gather_words(const unsigned char *from, size_t words, const int64_t *idx, size_t count, unsigned char *to) {
    const size_t row_bytes = 8 * words;
    for (size_t t = 0; t < count; ++t) {
        const unsigned char *s = from + row_bytes * static_cast<size_t>(idx[t]);
        unsigned char *d = to + row_bytes * t;
        for (size_t w = 0; w < words; ++w) {
            uint64_t x;
            std::memcpy(&x, s + 8 * w, 8);
            std::memcpy(d + 8 * w, &x, 8);
        }
    }
}

}  // namespace

void gather_rows(const void *src, size_t row_bytes, const int64_t *idx, size_t count, void *dst) {
    const unsigned char *from = static_cast<const unsigned char *>(src);
    unsigned char *to = static_cast<unsigned char *>(dst);
    if (row_bytes % 8 == 0 && row_bytes <= 256) return gather_words(from, row_bytes / 8, idx, count, to);
    for (size_t t = 0; t < count; ++t)
        std::memcpy(to + row_bytes * t, from + row_bytes * static_cast<size_t>(idx[t]), row_bytes);
}

}  // namespace morvex
