// bench/_floor/operators.cpp: plain C++ loops of every benchmarked operator (the floor).
//
// Each entry point runs its operator `loops` times on caller-owned, contiguous row-major buffers and
// draws from one xoshiro256++ stream, so that the Python side can time many operations per ctypes
// call and measure the call itself with loops == 0. The loops are
// what a careful C++ developer writes without SIMD tricks: geometric gaps between mutated genes,
// 64 crossover-mask bits per 64-bit draw, one-pass roulette wheels, no allocation in the hot path.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// xoshiro256++ (Blackman & Vigna), the generator the library's kernels expand their stream with, so
// that the floor does not lose or win on the generator alone. Seeded through splitmix64.
struct Xoshiro256pp {
    uint64_t s[4] = {1, 2, 3, 4};

    static uint64_t splitmix(uint64_t& x) {
        uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    void seed(uint64_t v) {
        for (auto& w : s) w = splitmix(v);
    }
    uint64_t next() {
        const uint64_t result = rotl(s[0] + s[3], 23) + s[0];
        const uint64_t t = s[1] << 17;
        s[2] ^= s[0];
        s[3] ^= s[1];
        s[1] ^= s[2];
        s[0] ^= s[3];
        s[2] ^= t;
        s[3] = rotl(s[3], 45);
        return result;
    }
};

Xoshiro256pp g_rng;

inline uint64_t next64() { return g_rng.next(); }
inline double uniform() { return (double)(next64() >> 11) * 0x1.0p-53; }                // [0, 1)
inline double uniform_open0() { return ((double)(next64() >> 11) + 1.0) * 0x1.0p-53; }  // (0, 1]

// Uniform integer in [0, n), n >= 1 (Lemire's multiply-shift with rejection).
inline uint64_t bounded(uint64_t n) {
    __uint128_t m = (__uint128_t)next64() * n;
    uint64_t low = (uint64_t)m;
    if (low < n) {
        uint64_t t = (0 - n) % n;
        while (low < t) {
            m = (__uint128_t)next64() * n;
            low = (uint64_t)m;
        }
    }
    return (uint64_t)(m >> 64);
}

inline double normal() {  // Marsaglia's polar method; the second value is dropped for simplicity
    double u, v, s;
    do {
        u = 2.0 * uniform() - 1.0;
        v = 2.0 * uniform() - 1.0;
        s = u * u + v * v;
    } while (s >= 1.0 || s == 0.0);
    return u * std::sqrt(-2.0 * std::log(s) / s);
}

// Number of genes skipped before the next mutated one: geometric with success probability pm.
// inv_log1m = 1 / log(1 - pm) (negative); pm == 1 is handled by the callers.
inline int64_t gap(double inv_log1m) {
    double g = std::floor(std::log(uniform_open0()) * inv_log1m);
    return g > 9.0e18 ? INT64_MAX / 2 : (int64_t)g;
}

// Breeder-GA step sum: sum_{i<k} a_i 2^-i, each a_i set with probability 1/k.
inline double bga_delta(int k) {
    double delta = 0.0, w = 1.0;
    const uint64_t thresh = (uint64_t)(65536.0 / k);  // 16-bit lanes, four per draw
    uint64_t bits = 0;
    for (int i = 0; i < k; ++i, w *= 0.5) {
        if ((i & 3) == 0) bits = next64();
        if ((bits & 0xffff) < thresh) delta += w;
        bits >>= 16;
    }
    return delta;
}

// Bit-level blends: random mask bits make any branch a coin toss, so select without one.
inline uint64_t bits_of(double d) {
    uint64_t u;
    std::memcpy(&u, &d, sizeof u);
    return u;
}
inline double from_bits(uint64_t u) {
    double d;
    std::memcpy(&d, &u, sizeof d);
    return d;
}
inline void swap_if(double& a, double& b, uint64_t bit) {
    uint64_t x = bits_of(a), y = bits_of(b), m = 0 - (bit & 1), t = (x ^ y) & m;
    a = from_bits(x ^ t);
    b = from_bits(y ^ t);
}
inline double pick(double a, double b, uint64_t bit) {  // bit ? b : a
    uint64_t x = bits_of(a), y = bits_of(b), m = 0 - (bit & 1);
    return from_bits(x ^ ((x ^ y) & m));
}

// Walks the mutated genes of an nind x nvar matrix with geometric gaps; f(flat index, column).
template <class F>
inline void for_each_mutated(int64_t total, int64_t nvar, double pm, F f) {
    if (pm <= 0.0) return;
    if (pm >= 1.0) {
        for (int64_t i = 0; i < total; ++i) f(i, i % nvar);
        return;
    }
    const double inv = 1.0 / std::log1p(-pm);
    for (int64_t i = gap(inv); i < total; i += 1 + gap(inv)) f(i, i % nvar);
}

std::vector<int64_t> g_perm;         // xovsh: persistent permutation of the columns
std::vector<double> g_cum;           // roulette wheel
std::vector<int64_t> g_idx;          // selected rows

}  // namespace

extern "C" {

void floor_seed(uint64_t s) { g_rng.seed(s); }

void floor_noop(void) {}

// --------------------------------------------------------------------------- creation

void floor_crtrp(double* out, int64_t nind, int64_t nvar, const double* lo, const double* hi, int64_t loops) {
    for (int64_t l = 0; l < loops; ++l)
        for (int64_t r = 0; r < nind; ++r) {
            double* o = out + r * nvar;
            for (int64_t j = 0; j < nvar; ++j) o[j] = lo[j] + uniform() * (hi[j] - lo[j]);
        }
}

// lo/hi are the integer bounds already (ceil(lower), floor(upper)).
void floor_crtip(int64_t* out, int64_t nind, int64_t nvar, const int64_t* lo, const int64_t* hi, int64_t loops) {
    for (int64_t l = 0; l < loops; ++l)
        for (int64_t r = 0; r < nind; ++r) {
            int64_t* o = out + r * nvar;
            for (int64_t j = 0; j < nvar; ++j) o[j] = lo[j] + (int64_t)bounded((uint64_t)(hi[j] - lo[j]) + 1);
        }
}

// --------------------------------------------------------------------------- crossover
// kind: 0 xovsp, 1 xovdp, 2 xovud, 3 xovsh, 4 recdis, 5 recint, 6 reclin, 7 recsbx, 8 recblx.
// par: d for recint/reclin, eta for recsbx, alpha for recblx.
// The input comes in `variants` copies `stride` elements apart (at different offsets in their pages,
// see spread_copies in operators.py); loop l reads copy l % variants. Mutation does the same.

void floor_recombin(int kind, const double* ins, double* out, int64_t nind, int64_t nvar, double p, double par,
                    int64_t variants, int64_t stride, int64_t loops) {
    const int64_t pairs = nind / 2;
    if ((int64_t)g_perm.size() != nvar) {
        g_perm.resize(nvar);
        for (int64_t j = 0; j < nvar; ++j) g_perm[j] = j;
    }
    const double sbx_exp = 1.0 / (par + 1.0);
    for (int64_t l = 0; l < loops; ++l) {
        const double* in = ins + (l % variants) * stride;
        std::memcpy(out, in, sizeof(double) * nind * nvar);
        for (int64_t q = 0; q < pairs; ++q) {
            if (!(uniform() < p)) continue;
            const double* a = in + 2 * q * nvar;
            const double* b = a + nvar;
            double* x = out + 2 * q * nvar;
            double* y = x + nvar;
            switch (kind) {
                case 0: {
                    if (nvar < 2) break;
                    int64_t cut = 1 + (int64_t)bounded(nvar - 1);
                    for (int64_t j = cut; j < nvar; ++j) std::swap(x[j], y[j]);
                    break;
                }
                case 1: {
                    int64_t s = (int64_t)bounded(nvar + 1), e = (int64_t)bounded(nvar + 1);
                    if (s > e) std::swap(s, e);
                    for (int64_t j = s; j < e; ++j) std::swap(x[j], y[j]);
                    break;
                }
                case 2: {
                    for (int64_t j0 = 0; j0 < nvar; j0 += 64) {
                        uint64_t m = next64();
                        int64_t end = std::min<int64_t>(nvar, j0 + 64);
                        for (int64_t j = j0; j < end; ++j, m >>= 1) swap_if(x[j], y[j], m);
                    }
                    break;
                }
                case 3: {
                    if (nvar < 2) break;
                    // Shuffle, cut, unshuffle: the genes at the last nvar - cut shuffled positions swap.
                    int64_t cut = 1 + (int64_t)bounded(nvar - 1);
                    int64_t* perm = g_perm.data();
                    for (int64_t i = nvar - 1; i >= cut; --i) {
                        int64_t k = (int64_t)bounded(i + 1);
                        std::swap(perm[i], perm[k]);
                        std::swap(x[perm[i]], y[perm[i]]);
                    }
                    break;
                }
                case 4: {
                    for (int64_t j0 = 0; j0 < nvar; j0 += 64) {
                        uint64_t m1 = next64(), m2 = next64();
                        int64_t end = std::min<int64_t>(nvar, j0 + 64);
                        for (int64_t j = j0; j < end; ++j, m1 >>= 1, m2 >>= 1) {
                            x[j] = pick(a[j], b[j], m1);
                            y[j] = pick(a[j], b[j], m2);
                        }
                    }
                    break;
                }
                case 5: {
                    const double w = 1.0 + 2.0 * par;
                    for (int64_t j = 0; j < nvar; ++j) {
                        double diff = b[j] - a[j];
                        x[j] = a[j] + (uniform() * w - par) * diff;
                        y[j] = a[j] + (uniform() * w - par) * diff;
                    }
                    break;
                }
                case 6: {
                    const double w = 1.0 + 2.0 * par;
                    double s = uniform() * w - par, t = uniform() * w - par;
                    for (int64_t j = 0; j < nvar; ++j) {
                        double diff = b[j] - a[j];
                        x[j] = a[j] + s * diff;
                        y[j] = a[j] + t * diff;
                    }
                    break;
                }
                case 7: {
                    for (int64_t j0 = 0; j0 < nvar; j0 += 64) {
                        uint64_t m = next64();
                        int64_t end = std::min<int64_t>(nvar, j0 + 64);
                        for (int64_t j = j0; j < end; ++j, m >>= 1) {
                            if (!(m & 1)) continue;
                            double u = uniform();
                            double beta = u <= 0.5 ? std::pow(2.0 * u, sbx_exp)
                                                   : std::pow(1.0 / (2.0 * (1.0 - u)), sbx_exp);
                            double s = a[j] + b[j], d = beta * (a[j] - b[j]);
                            x[j] = 0.5 * (s + d);
                            y[j] = 0.5 * (s - d);
                        }
                    }
                    break;
                }
                case 8: {
                    const double w = 1.0 + 2.0 * par;
                    for (int64_t j = 0; j < nvar; ++j) {
                        double lo = std::min(a[j], b[j]), span = std::fabs(a[j] - b[j]);
                        double base = lo - par * span;
                        x[j] = base + uniform() * w * span;
                        y[j] = base + uniform() * w * span;
                    }
                    break;
                }
                default:
                    break;
            }
        }
    }
}

// --------------------------------------------------------------------------- mutation
// kind: 0 mutbga (x +- scale*range*delta), 1 mutgau (x + sigma*range*N(0,1)); clipped to [lo, hi].

void floor_mutreal(int kind, const double* ins, double* out, int64_t nind, int64_t nvar, const double* lo,
                   const double* hi, double pm, double scale, int precision, int64_t variants, int64_t stride,
                   int64_t loops) {
    const int64_t total = nind * nvar;
    for (int64_t l = 0; l < loops; ++l) {
        std::memcpy(out, ins + (l % variants) * stride, sizeof(double) * total);
        for_each_mutated(total, nvar, pm, [&](int64_t i, int64_t j) {
            double r = scale * (hi[j] - lo[j]), v;
            if (kind == 0) {
                double step = r * bga_delta(precision);
                v = (next64() >> 63) ? out[i] - step : out[i] + step;
            } else {
                v = out[i] + r * normal();
            }
            out[i] = std::min(hi[j], std::max(lo[j], v));
        });
    }
}

// mutint on int64 genes: x +- (1 + floor(scale*range*delta)), clipped to the integer bounds.
void floor_mutint(const int64_t* ins, int64_t* out, int64_t nind, int64_t nvar, const int64_t* lo,
                  const int64_t* hi, double pm, double scale, int precision, int64_t variants, int64_t stride,
                  int64_t loops) {
    const int64_t total = nind * nvar;
    for (int64_t l = 0; l < loops; ++l) {
        std::memcpy(out, ins + (l % variants) * stride, sizeof(int64_t) * total);
        for_each_mutated(total, nvar, pm, [&](int64_t i, int64_t j) {
            int64_t step = 1 + (int64_t)std::floor(scale * (double)(hi[j] - lo[j]) * bga_delta(precision));
            int64_t v = (next64() >> 63) ? out[i] - step : out[i] + step;
            out[i] = std::min(hi[j], std::max(lo[j], v));
        });
    }
}

// --------------------------------------------------------------------------- ranking
// Linear ranking, smaller obj fitter; infeasible (leg == 0) below feasible, NaN below all; ties share
// their mean fitness.

struct RankKey {
    int cls;  // 0 feasible, 1 infeasible, 2 NaN
    double v;
    int64_t idx;
};

// obj holds `variants` columns of n values one after another; loop l ranks column l % variants.
void floor_ranking(const double* objs, const double* leg, int64_t n, int64_t variants, double sp, double* out,
                   int64_t loops) {
    static std::vector<RankKey> keys;
    keys.resize(n);
    for (int64_t l = 0; l < loops; ++l) {
        const double* obj = objs + (l % variants) * n;
        if (n == 1) {
            out[0] = 1.0;
            continue;
        }
        RankKey* k = keys.data();
        for (int64_t i = 0; i < n; ++i) {
            bool nan = std::isnan(obj[i]);
            k[i] = {nan ? 2 : (leg[i] != 0.0 ? 0 : 1), nan ? 0.0 : obj[i], i};
        }
        auto worse = [](const RankKey& a, const RankKey& b) {  // strict order, worst first
            return a.cls != b.cls ? a.cls > b.cls : a.v > b.v;
        };
        std::sort(k, k + n, worse);
        const double base = 2.0 - sp, slope = 2.0 * (sp - 1.0) / (double)(n - 1);
        for (int64_t s = 0; s < n;) {
            int64_t e = s + 1;
            while (e < n && k[e].cls == k[s].cls && k[e].v == k[s].v) ++e;
            double f = base + slope * 0.5 * (double)(s + e - 1);
            for (int64_t t = s; t < e; ++t) out[k[t].idx] = f;
            s = e;
        }
    }
}

// --------------------------------------------------------------------------- selection
// kind: 0 rws, 1 sus, 2 tour (size 2, with replacement), 3 etour (best first, then tournaments).
// Copies the nsel selected rows of chrom/obj/leg, in random order, into the outputs.

void floor_selecting(int kind, const double* chrom, const double* fit, const double* obj, const double* leg,
                     int64_t n, int64_t nvar, int64_t nsel, double* ochrom, double* oobj, double* oleg,
                     int64_t loops) {
    g_cum.resize(n);
    g_idx.resize(nsel);
    for (int64_t l = 0; l < loops; ++l) {
        int64_t* idx = g_idx.data();
        if (kind <= 1) {
            double* cum = g_cum.data();
            double acc = 0.0;
            for (int64_t i = 0; i < n; ++i) cum[i] = acc += fit[i];
            if (kind == 0) {
                for (int64_t s = 0; s < nsel; ++s) {
                    // Branchless upper bound: the wheel is small and hot, mispredicted branches are not.
                    const double u = uniform() * acc;
                    const double* base = cum;
                    int64_t len = n;
                    while (len > 1) {
                        int64_t half = len / 2;
                        base += half * (int64_t)(base[half - 1] <= u);  // multiply, not a branch
                        len -= half;
                    }
                    int64_t k = (base - cum) + (*base <= u);
                    idx[s] = k < n ? k : n - 1;
                }
            } else {
                const double step = acc / (double)nsel;
                double ptr = uniform() * step;
                int64_t k = 0;
                for (int64_t s = 0; s < nsel; ++s, ptr += step) {
                    while (k < n - 1 && cum[k] <= ptr) ++k;
                    idx[s] = k;
                }
                for (int64_t s = nsel - 1; s > 0; --s) std::swap(idx[s], idx[bounded(s + 1)]);
            }
        } else {
            int64_t s0 = 0;
            if (kind == 3 && nsel > 0) {
                int64_t best = 0;
                for (int64_t i = 1; i < n; ++i)
                    if (fit[i] > fit[best]) best = i;
                idx[0] = best;
                s0 = 1;
            }
            for (int64_t s = s0; s < nsel; ++s) {
                uint64_t r = next64();  // two 32-bit candidates from one draw (n < 2^32)
                int64_t a = (int64_t)(((r & 0xffffffffu) * (uint64_t)n) >> 32);
                int64_t b = (int64_t)(((r >> 32) * (uint64_t)n) >> 32);
                idx[s] = fit[b] > fit[a] ? b : a;
            }
            if (kind == 3 && nsel > 1) std::swap(idx[0], idx[bounded(nsel)]);
        }
        for (int64_t s = 0; s < nsel; ++s) {
            int64_t k = idx[s];
            std::memcpy(ochrom + s * nvar, chrom + k * nvar, sizeof(double) * nvar);
            oobj[s] = obj[k];
            oleg[s] = leg[k];
        }
    }
}

}  // extern "C"
