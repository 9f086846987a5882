"""Kernel arithmetic that has more than one form: the 64 x 64 -> 128-bit high product (the compiler's
form and the portable 32-bit-halves form, the one a compiler without a 128-bit type builds) agree on
every operand, edge values included; the draws of the eight streams are the same bits by the plain
loop (what other compilers build), the two-lane vector loop and the AVX2 loop; the conversion of a
draw to a float is the top 53 bits times 2^-53."""

import os
import shutil
import subprocess

import pytest

CSRC = os.path.join(os.path.dirname(__file__), os.pardir, "src", "morvex", "csrc")
CXX = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++") or shutil.which("clang++")

PROGRAM = r"""
#include <cstdio>
#include "rng.h"
using namespace morvex;
int main() {
    const uint64_t edge[] = {0, 1, 2, 3, 0xFFFFFFFFull, 0x100000000ull, 0x100000001ull, 0x7FFFFFFFFFFFFFFFull,
                             0x8000000000000000ull, 0xFFFFFFFF00000000ull, 0xFFFFFFFFFFFFFFFEull, 0xFFFFFFFFFFFFFFFFull};
    int bad = 0;
    for (uint64_t a : edge)
        for (uint64_t b : edge) bad += mul_hi(a, b) != mul_hi_portable(a, b);
    const uint64_t key[4] = {1, 2, 3, 4};
    Rng rng(key);
    for (int i = 0; i < 1000000; ++i) {
        const uint64_t a = rng.u64() >> (i % 64), b = rng.u64() >> (i / 64 % 64);
        bad += mul_hi(a, b) != mul_hi_portable(a, b);
    }
    // (2^64 - 1)^2 = 2^128 - 2^65 + 1: high word 2^64 - 2.
    bad += mul_hi_portable(~0ull, ~0ull) != 0xFFFFFFFFFFFFFFFEull;
    std::printf("%d\n", bad);
    return 0;
}
"""


@pytest.mark.skipif(CXX is None, reason="no C++ compiler")
def test_high_product_forms_agree(tmp_path):
    src, exe = tmp_path / "mulhi.cpp", tmp_path / "mulhi"
    src.write_text(PROGRAM)
    subprocess.run([CXX, "-std=c++17", "-O2", "-I", CSRC, str(src), "-o", str(exe)], check=True,
                   capture_output=True, timeout=120)
    out = subprocess.run([str(exe)], check=True, capture_output=True, text=True, timeout=60).stdout
    assert out.strip() == "0"


STREAMS_PROGRAM = r"""
#include <cstdio>
#include <cstring>
#include "streams.h"
using namespace morvex;
typedef void (*Fill)(StreamState &, uint64_t *, int64_t);
int main() {
    Fill paths[3] = {fill_streams, fill_streams_plain, nullptr};
    int npaths = 2;
#if defined(MORVEX_VECTOR_STREAMS)
    paths[npaths++] = fill_streams_vector;
#endif
    const uint64_t key[4] = {0x0123456789ABCDEFull, 0, ~0ull, 42};
    Rng rng(key);
    StreamState start;
    for (int w = 0; w < 4; ++w)
        for (int l = 0; l < 8; ++l) start[w][l] = rng.u64();
    start[0][3] = start[1][3] = start[2][3] = 0;  // a lane with three zero words
    int bad = 0;
    static uint64_t want[4096], got[4096];
    const int64_t lengths[] = {8, 16, 64, 8, 248, 1024, 40};
    for (int p = 1; p <= npaths + 1; ++p) {
        Fill f = p <= npaths ? paths[p - 1] : nullptr;
#if defined(MORVEX_AVX2_STREAMS)
        if (p == npaths + 1 && cpu_has_avx2()) { f = fill_streams_avx2; std::printf("avx2 "); }
#endif
        if (!f) continue;
        StreamState a, b;
        std::memcpy(a, start, sizeof a);
        std::memcpy(b, start, sizeof b);
        for (int64_t len : lengths) {  // consecutive calls carry the state on
            fill_streams_plain(a, want, len);
            f(b, got, len);
            bad += std::memcmp(want, got, len * sizeof(uint64_t)) != 0;
        }
        bad += std::memcmp(a, b, sizeof a) != 0;
    }
    for (int i = 0; i < 1000000; ++i) {
        const uint64_t w = i < 128 ? (i < 64 ? 1ull << i : ~(1ull << (i - 64))) : rng.u64() >> (i % 13);
        const double u = unit(w);
        bad += u != static_cast<double>(w >> 11) * 0x1.0p-53 || !(u >= 0.0 && u < 1.0);
    }
    bad += unit(~0ull) != 1.0 - 0x1.0p-53 || unit(0) != 0.0 || unit(1ull << 63) != 0.5;
    std::printf("%d\n", bad);
    return 0;
}
"""


@pytest.mark.skipif(CXX is None, reason="no C++ compiler")
@pytest.mark.parametrize("opt", ["-O0", "-O3"])
def test_stream_paths_give_the_same_draws(tmp_path, opt):
    src, exe = tmp_path / "streams_main.cpp", tmp_path / "streams"
    src.write_text(STREAMS_PROGRAM)
    subprocess.run([CXX, "-std=c++17", opt, "-ffp-contract=off", "-I", CSRC, str(src),
                    os.path.join(CSRC, "streams.cpp"), "-o", str(exe)], check=True, capture_output=True, timeout=120)
    out = subprocess.run([str(exe)], check=True, capture_output=True, text=True, timeout=60).stdout
    assert out.split()[-1] == "0", out
