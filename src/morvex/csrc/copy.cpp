// copy.cpp: bulk copies that keep clear of a slow path of the C library's memcpy, and the choice of
// the kernels' instruction set.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include "kernels.h"

namespace morvex {

#if defined(__x86_64__) || defined(_M_X64)
namespace {

// 64 bytes per step in 16-byte moves, then the tail. (GCC must not turn the loop back into a call to
// memcpy, which is what it is here to avoid.)
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((noinline, optimize("no-tree-loop-distribute-patterns")))
#elif defined(__GNUC__)
__attribute__((noinline))
#endif
void copy_by_moves(uint8_t *d, const uint8_t *s, size_t n) {
    size_t b = 0;
    for (; b + 64 <= n; b += 64) {
        const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + b));
        const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + b + 16));
        const __m128i a2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + b + 32));
        const __m128i a3 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + b + 48));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + b), a0);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + b + 16), a1);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + b + 32), a2);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + b + 48), a3);
    }
    for (; b + 16 <= n; b += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + b), _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + b)));
    for (; b < n; ++b) d[b] = s[b];
}

}  // namespace
#endif

void copy_bytes(void *dst, const void *src, size_t n) {
#if defined(__x86_64__) || defined(_M_X64)
    // Large copies go through the string-move instruction, which on some x86-64 CPUs (the server these
    // figures come from among them) runs 15-20 times slower when the destination starts 1 to 31 bytes
    // after the source modulo 4 KiB: 24 KB then take 8 us instead of 0.45 us. Where two arrays land is up to the allocator, so
    // that happens to ordinary calls; plain vector moves take such copies at the normal speed.
    const uintptr_t skew = (reinterpret_cast<uintptr_t>(dst) - reinterpret_cast<uintptr_t>(src)) & 4095;
    if (n >= 1024 && skew - 1 < 31) {
        copy_by_moves(static_cast<uint8_t *>(dst), static_cast<const uint8_t *>(src), n);
        return;
    }
#endif
    std::memcpy(dst, src, n);
}

bool use_avx2() {
#if defined(__GNUC__) && defined(__x86_64__)
    static const bool yes = [] {
        const char *force = std::getenv("MORVEX_FORCE_BASELINE");
        if (force && *force && std::strcmp(force, "0") != 0) return false;
        return static_cast<bool>(__builtin_cpu_supports("avx2"));
    }();
    return yes;
#else
    return false;
#endif
}

}  // namespace morvex
