// select.cpp: linear ranking and the selection operators (roulette, universal sampling, tournaments).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numeric>

#include "kernels.h"

namespace morvex {

namespace {

struct Keyed {
    uint64_t key;
    int64_t idx;
};

// Order-preserving map of a non-NaN double to an unsigned integer (-0.0 and 0.0 map together).
inline uint64_t order_key(double v) {
    v += 0.0;  // -0.0 becomes +0.0
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return (b >> 63) ? ~b : (b | 0x8000000000000000ull);
}

void insertion_sort(Keyed *a, int64_t n) {
    for (int64_t i = 1; i < n; ++i) {
        const Keyed x = a[i];
        int64_t j = i;
        for (; j > 0 && a[j - 1].key > x.key; --j) a[j] = a[j - 1];
        a[j] = x;
    }
}

// insertion_sort of src, written to dst.
void insertion_sort_into(const Keyed *src, Keyed *dst, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        const Keyed x = src[i];
        int64_t j = i;
        for (; j > 0 && dst[j - 1].key > x.key; --j) dst[j] = dst[j - 1];
        dst[j] = x;
    }
}

// The double whose order_key is k.
inline double key_value(uint64_t k) {
    const uint64_t b = (k >> 63) ? (k & 0x7FFFFFFFFFFFFFFFull) : ~k;
    double v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

// One distribution pass: src into dst by bucket(key) (monotone in the key, below `buckets`). end has
// room for buckets + 1 counts; afterwards bucket v is dst[end[v], end[v + 1]). Returns the size of
// the largest bucket.
template <class Bucket>
uint32_t distribute(const Keyed *src, Keyed *dst, int64_t n, size_t buckets, uint32_t *end, Bucket bucket) {
    end[0] = 0;
    uint32_t *next = end + 1;  // where bucket v's next key goes, then where it ends
    std::fill(next, next + buckets, 0u);
    for (int64_t i = 0; i < n; ++i) ++next[bucket(src[i].key)];
    uint32_t largest = 0, sum = 0;
    for (size_t v = 0; v < buckets; ++v) {
        const uint32_t c = next[v];
        largest = std::max(largest, c);
        next[v] = sum;
        sum += c;
    }
    for (int64_t i = 0; i < n; ++i) dst[next[bucket(src[i].key)]++] = src[i];
    return largest;
}

// Whether buckets linear in the value would share the keys out about evenly, judged from S keys
// spread over the array: no S-th of the range may hold `most` of them (evenly spread keys put at
// most 3 or 4 there). It fails where the values pile up (a converging population near its minimum,
// a few far outliers).
template <int S>
bool even_by_value(const Keyed *a, int64_t n, double vlo, double scale_s, int most) {
    uint8_t hist[S] = {};
    const int64_t step = n / S;  // n >= S
    for (int s = 0; s < S; ++s) {
        const double x = (key_value(a[s * step].key) - vlo) * scale_s;
        ++hist[std::min(static_cast<int>(x), S - 1)];
    }
    return *std::max_element(hist, hist + S) < most;
}

// 16 samples for short arrays, where the test is a visible part of the work; 32 otherwise.
bool even_by_value(const Keyed *a, int64_t n, double vlo, double scale, size_t buckets) {
    if (n < 512) return even_by_value<16>(a, n, vlo, scale / static_cast<double>(buckets / 16), 6);
    return even_by_value<32>(a, n, vlo, scale / static_cast<double>(buckets / 32), 8);
}

constexpr int kMaxLogBuckets = 13;
constexpr int kStackLogBuckets = 11;  // 2048 buckets: their counts stay in the L1 cache
constexpr int kValueDepth = 2;      // only the first steps may go by value
constexpr int64_t kLeaf = 24;       // buckets up to this size are sorted by insertion

// Sorts src[0, n) by key into dst[0, n); src serves as scratch. Each step distributes the keys into
// buckets, then treats the buckets on their own: short ones by insertion, longer ones by another step
// over their own key range. A bucket is a slice of the value range where the values spread evenly,
// else a slice of the key range: the key is the bit pattern of the value, so these buckets follow its
// exponent and leading mantissa bits, and skewed values (a converging population piles up near its
// minimum) spread over them nearly as evenly as uniform ones; infinities are ordinary keys there. A
// step by key leaves buckets spanning at most 2^shift keys, so it sorts log2(buckets) >= 6 more bits.
// Steps by value are taken only at the first kValueDepth levels, so no key goes through more than
// 2 + 64 / 6 steps: the work is linear in n whatever the values.
void sort_into(Keyed *src, Keyed *dst, int64_t n, int depth = 0) {
    if (n < (depth == 0 ? 64 : kLeaf)) {
        insertion_sort_into(src, dst, n);
        return;
    }
    uint64_t lo = src[0].key, hi = src[0].key;
    for (int64_t i = 1; i < n; ++i) {
        lo = std::min(lo, src[i].key);
        hi = std::max(hi, src[i].key);
    }
    if (lo == hi) {
        std::memcpy(dst, src, static_cast<size_t>(n) * sizeof(Keyed));
        return;
    }
    // About one key per bucket, at most 8192 buckets, so that most buckets need no further step. Above
    // 2^17 keys that would leave 16 or more keys per bucket, too many for insertion: 2048 buckets
    // instead, whose 64 keys or more take one more step in the L1 cache.
    int log_b = 6;
    while (log_b < kMaxLogBuckets && (int64_t{1} << log_b) < n) ++log_b;
    if (n > (int64_t{1} << 17)) log_b = kStackLogBuckets;
    uint32_t counts[(size_t{1} << kStackLogBuckets) + 1];
    std::unique_ptr<uint32_t[]> more(log_b > kStackLogBuckets ? new uint32_t[(size_t{1} << log_b) + 1] : nullptr);
    uint32_t *start = more ? more.get() : counts;
    size_t buckets = size_t{1} << log_b;
    const double vlo = key_value(lo), span = key_value(hi) - vlo;
    const double scale = static_cast<double>(buckets) / span;
    uint32_t largest;
    // (An infinite span, from infinities or a range beyond the largest double, or a span so small that
    // the scale overflows, goes by key.)
    if (depth < kValueDepth && span < INFINITY && scale < INFINITY && even_by_value(src, n, vlo, scale, buckets)) {
        const size_t last = buckets - 1;
        largest = distribute(src, dst, n, buckets, start, [&](uint64_t k) {
            return std::min(static_cast<size_t>((key_value(k) - vlo) * scale), last);
        });
    } else {
        const int bits = 64 - __builtin_clzll(hi - lo);
        const int shift = bits > log_b ? bits - log_b : 0;
        buckets = static_cast<size_t>((hi - lo) >> shift) + 1;
        largest = distribute(src, dst, n, buckets, start, [&](uint64_t k) { return (k - lo) >> shift; });
        if (shift == 0) return;  // one key per bucket
    }
    // The buckets are in order: one insertion pass over a run of short buckets sorts them all (no key
    // moves out of its bucket) without a branch per bucket; long buckets take another step.
    if (largest <= kLeaf) {
        if (depth == 0) {
            for (size_t v = 0; v < buckets; ++v) {
                const uint32_t a = start[v], m = start[v + 1] - a;
                if (m > 1) insertion_sort(dst + a, m);
            }
        } else insertion_sort(dst, n);
        return;
    }
    uint32_t run = 0;  // start of the short buckets not sorted yet
    for (size_t v = 0; v < buckets; ++v) {
        const uint32_t a = start[v], m = start[v + 1] - a;
        if (m <= kLeaf) continue;
        insertion_sort(dst + run, a - run);
        sort_into(dst + a, src + a, m, depth + 1);
        std::memcpy(dst + a, src + a, m * sizeof(Keyed));
        run = a + m;
    }
    insertion_sort(dst + run, n - run);
}

// The two sort arrays of a ranking call (2 x rows). Beyond the stack they come from a block kept per
// thread for the next call: a GA ranks as many rows every generation, and a fresh block of a few
// megabytes costs a page fault per 4 KiB on every call, at 200,000 rows as much time as the sort.
// Blocks above kKeep rows are not kept.
class SortSpace {
public:
    explicit SortSpace(int64_t rows) {
        const size_t need = 2 * static_cast<size_t>(rows);
        if (need <= kStack) {
            p_ = buf_;
        } else if (rows <= kKeep) {
            Kept &k = kept();
            if (k.size < need) {
                k.block.reset();  // release the old block before taking the new one
                k.block.reset(new Keyed[need]);
                k.size = need;
            }
            p_ = k.block.get();
        } else {
            own_.reset(new Keyed[need]);
            p_ = own_.get();
        }
        tmp_ = p_ + rows;
    }
    SortSpace(const SortSpace &) = delete;
    SortSpace &operator=(const SortSpace &) = delete;
    Keyed *order() { return p_; }
    Keyed *tmp() { return tmp_; }

private:
    static constexpr size_t kStack = 512;
    static constexpr int64_t kKeep = int64_t{1} << 20;  // 32 MiB
    struct Kept {
        std::unique_ptr<Keyed[]> block;
        size_t size = 0;
    };
    static Kept &kept() {
        thread_local Kept k;
        return k;
    }
    Keyed buf_[kStack];
    std::unique_ptr<Keyed[]> own_;
    Keyed *p_, *tmp_;
};

}  // namespace

// The short sort loops inlined here run a few instructions per step, and their speed depends on where
// they fall relative to the instruction-fetch boundaries: unaligned, a change elsewhere in the library
// that merely moved this code made ranking 20 rows 10 % slower. A fixed alignment keeps them put.
#if defined(__GNUC__)
__attribute__((aligned(64)))
#endif
void ranking(int64_t rows, const double *obj, const uint8_t *feasible, double sp, int64_t groups,
             double *out) {
    SortSpace space(rows);
    for (int64_t g = 0; g < groups; ++g) {
        const int64_t a = group_edge(rows, groups, g), b = group_edge(rows, groups, g + 1);
        const int64_t n = b - a;
        if (n == 1) {
            out[a] = 1.0;
            continue;
        }
        // Best first: feasible rows by value, then infeasible rows by value, then NaN values.
        int64_t count[3] = {0, 0, 0};
        for (int64_t i = a; i < b; ++i) ++count[obj[i] != obj[i] ? 2 : (feasible && !feasible[i] ? 1 : 0)];
        Keyed *part[3] = {space.order() + a, space.order() + a + count[0], space.order() + a + count[0] + count[1]};
        Keyed *fill[3] = {part[0], part[1], part[2]};
        for (int64_t i = a; i < b; ++i) {
            const double v = obj[i];
            const int c = v != v ? 2 : (feasible && !feasible[i] ? 1 : 0);
            *fill[c]++ = {c == 2 ? 0 : order_key(v), i};
        }
        Keyed *ranked = space.order() + a;
        if (n < 64) {  // the common small group: sorted in place
            insertion_sort(part[0], count[0]);
            insertion_sort(part[1], count[1]);
        } else {
            ranked = space.tmp() + a;
            sort_into(part[0], ranked, count[0]);
            sort_into(part[1], ranked + count[0], count[1]);
            std::copy(part[2], part[2] + count[2], ranked + count[0] + count[1]);
        }

        // Position p (0 = best) is rank k = n-1-p; F is linear in k, so a run of ties (equal keys
        // within one class; all NaN rows tie) gets F at the mean of its ranks.
        const int64_t end0 = count[0], end1 = count[0] + count[1];
        const double slope = 2.0 * (sp - 1.0) / static_cast<double>(n - 1), base = 2.0 - sp;
        for (int64_t p = 0; p < n;) {
            const int64_t class_end = p < end0 ? end0 : (p < end1 ? end1 : n);
            int64_t q = p + 1;
            while (q < class_end && ranked[q].key == ranked[p].key) ++q;
            const double k = static_cast<double>(n - 1) - 0.5 * static_cast<double>(p + q - 1);
            const double f = base + slope * k;
            for (int64_t t = p; t < q; ++t) out[ranked[t].idx] = f;
            p = q;
        }
    }
}

namespace {

// These loops draw from a copy of the stream, put back at the end: they store through an int64_t
// pointer, which the compiler must assume may alias the generator's uint64_t state, and would then keep
// that state in memory rather than in registers (a load and a store per word of it, every draw). Where
// they draw with below(), the copy's state is still stored at every draw, since below's rare redraw is
// a call that takes the generator; inlining the redraws kept it in registers but was no faster.
void shuffle(Rng &rng, int64_t *x, int64_t n) {
    Rng local = rng;
    for (int64_t i = n - 1; i > 0; --i) std::swap(x[i], x[local.below(static_cast<uint64_t>(i) + 1)]);
    rng = local;
}

void uniform_picks(Rng &rng, int64_t n, int64_t m, int64_t *idx) {
    Rng local = rng;
    for (int64_t t = 0; t < m; ++t) idx[t] = static_cast<int64_t>(local.below(n));
    rng = local;
}

// One pass builds the wheel (cumulative fitness); each spin is a binary search.
void roulette(Rng &rng, const double *f, int64_t n, int64_t m, int64_t *idx) {
    Scratch<double, 256> wheel(n);
    double total = 0.0;
    for (int64_t i = 0; i < n; ++i) wheel[i] = total += f[i];
    if (!(total > 0.0)) return uniform_picks(rng, n, m, idx);
    const double *w = wheel.data();
    // Branch-free upper bound: the first slot whose cumulative fitness exceeds r (the slots of
    // zero-fitness rows are empty and never hit). Every search halves the same lengths, so kBatch of
    // them go down the wheel in step: their loads do not wait on each other, where one search at a
    // time waits on every load in turn (1,000 picks from 1,000 rows of 30 genes: 30 -> 19 us per call;
    // 16 at a time is slower again). The draws are made in the order of the picks, as one search at a
    // time would make them, so the picks are the same.
    constexpr int kBatch = 8;
    double r[kBatch];
    int64_t lo[kBatch];
    Rng local = rng;  // as in shuffle()
    for (int64_t t0 = 0; t0 < m; t0 += kBatch) {
        const int b = static_cast<int>(std::min<int64_t>(kBatch, m - t0));
        for (int l = 0; l < kBatch; ++l) {
            r[l] = l < b ? local.uniform() * total : 0.0;
            lo[l] = 0;
        }
        for (int64_t len = n; len > 1;) {
            const int64_t half = len / 2;
            for (int l = 0; l < kBatch; ++l) lo[l] = w[lo[l] + half - 1] <= r[l] ? lo[l] + half : lo[l];
            len -= half;
        }
        for (int l = 0; l < b; ++l) idx[t0 + l] = std::min(lo[l] + (w[lo[l]] <= r[l]), n - 1);
    }
    rng = local;
}

// Equally spaced pointers with one random offset, swept along the wheel in one pass.
void universal(Rng &rng, const double *f, int64_t n, int64_t m, int64_t *idx) {
    double total = 0.0;
    for (int64_t i = 0; i < n; ++i) total += f[i];
    if (!(total > 0.0)) return uniform_picks(rng, n, m, idx);
    const double step = total / static_cast<double>(m);
    const double start = rng.uniform() * step;
    int64_t i = 0;
    double edge = f[0];
    for (int64_t t = 0; t < m; ++t) {
        const double p = start + static_cast<double>(t) * step;
        while (edge <= p && i < n - 1) edge += f[++i];
        idx[t] = i;
    }
    shuffle(rng, idx, m);
}

// Uniform integers in [0, n) for n <= 2^32, two from every 64-bit draw: each 32-bit half x maps to
// (x n) >> 32, and the halves whose low product word falls below 2^32 mod n are rejected and drawn
// again (Lemire 2019), which leaves every value exactly equally likely. The bound is computed once.
class Below32 {
public:
    Below32(Rng &rng, uint64_t n) : rng_(rng), n_(n), threshold_(static_cast<uint32_t>((uint64_t{1} << 32) % n)) {}

    // Two independent indices.
    void two(int64_t &a, int64_t &b) {
        const uint64_t w = rng_.u64();
        const uint64_t p = (w & 0xFFFFFFFFu) * n_, q = (w >> 32) * n_;
        a = static_cast<int64_t>(p >> 32);
        b = static_cast<int64_t>(q >> 32);
        // (Both tests in one branch, nearly never taken: a half is rejected with odds below n / 2^32.)
        if ((static_cast<uint32_t>(p) < threshold_) | (static_cast<uint32_t>(q) < threshold_)) {
            if (static_cast<uint32_t>(p) < threshold_) a = one();
            if (static_cast<uint32_t>(q) < threshold_) b = one();
        }
    }

    int64_t one() {
        for (;;) {
            const uint64_t p = (rng_.u64() >> 32) * n_;
            if (static_cast<uint32_t>(p) >= threshold_) return static_cast<int64_t>(p >> 32);
        }
    }

private:
    Rng &rng_;
    uint64_t n_;
    uint32_t threshold_;
};

// The running winner of a tournament: its row and its fitness, so that the next comparison need not
// wait for a load from the winner's row. The challenger takes over only when strictly fitter; the choice
// goes by a mask, as the outcome is a coin toss that a branch would mispredict half the time (the
// compiler turns a plain ternary, and even this mask, back into a branch unless the comparison's result
// is hidden from it by the empty asm).
struct Winner {
    int64_t row;
    double fit;

    void meet(const double *f, int64_t c) {
        const double fc = f[c];
        int64_t take = fc > fit;
#if defined(__GNUC__)
        __asm__("" : "+r"(take));
#endif
        row ^= (row ^ c) & -take;
        fit = std::max(fit, fc);  // fc when fc > fit: no NaN gets here
    }
};

// Each pick is the fittest of k rows drawn with replacement, the first drawn among equals.
void tournament_on(Rng &rng, const double *f, int64_t n, int64_t m, int k, int64_t *idx) {
    if (n > (int64_t{1} << 32)) {
        for (int64_t t = 0; t < m; ++t) {
            const int64_t first = static_cast<int64_t>(rng.below(n));
            Winner w{first, f[first]};
            for (int r = 1; r < k; ++r) w.meet(f, static_cast<int64_t>(rng.below(n)));
            idx[t] = w.row;
        }
        return;
    }
    Below32 draw(rng, static_cast<uint64_t>(n));
    int64_t a, b;
    if (k == 2) {  // the usual size
        for (int64_t t = 0; t < m; ++t) {
            draw.two(a, b);
            Winner w{a, f[a]};
            w.meet(f, b);
            idx[t] = w.row;
        }
        return;
    }
    for (int64_t t = 0; t < m; ++t) {
        Winner w;
        int r = 2;
        if (k & 1) {
            w.row = draw.one();
            w.fit = f[w.row];
            r = 1;
        } else {
            draw.two(a, b);
            w.row = a;
            w.fit = f[a];
            w.meet(f, b);
        }
        for (; r < k; r += 2) {
            draw.two(a, b);
            w.meet(f, a);
            w.meet(f, b);
        }
        idx[t] = w.row;
    }
}

// The stream is copied for the loops, as in shuffle().
void tournament(Rng &rng, const double *f, int64_t n, int64_t m, int k, int64_t *idx) {
    Rng local = rng;
    tournament_on(local, f, n, m, k, idx);
    rng = local;
}

}  // namespace

void select(Rng &rng, Selection op, int64_t rows, const double *fitness, int64_t groups, int64_t total,
            int tour_size, int64_t *idx) {
    int64_t done = 0;
    for (int64_t g = 0; g < groups; ++g) {
        const int64_t a = group_edge(rows, groups, g), b = group_edge(rows, groups, g + 1);
        // The groups' shares: round(total * b / rows) - round(total * a / rows), so they add up to total.
        const int64_t upto = static_cast<int64_t>(
            (static_cast<__int128>(2 * total) * b + rows) / (static_cast<__int128>(2) * rows));
        const int64_t m = upto - done;
        const int64_t n = b - a;
        const double *f = fitness + a;
        int64_t *out = idx + done;
        done = upto;
        if (m <= 0) continue;
        switch (op) {
            case Selection::Roulette: roulette(rng, f, n, m, out); break;
            case Selection::Universal: universal(rng, f, n, m, out); break;
            case Selection::Tournament: tournament(rng, f, n, m, tour_size, out); break;
            case Selection::ElitistTournament: {
                const int64_t best = std::max_element(f, f + n) - f;  // first of the fittest
                out[0] = best;
                tournament(rng, f, n, m - 1, tour_size, out + 1);
                // The other picks are independent, so a random slot for the elite is a random order.
                std::swap(out[0], out[rng.below(static_cast<uint64_t>(m))]);
                break;
            }
        }
        for (int64_t t = 0; t < m; ++t) out[t] += a;
    }
}

}  // namespace morvex
