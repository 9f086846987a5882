// kernels.h: the operator kernels, on contiguous row-major buffers; nothing here knows Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "rng.h"

// A loop that the compiler vectorises, built for the baseline instruction set and for AVX2, the build
// picked by the dynamic loader for the running CPU (for loops whose results cannot differ between the
// two; the kernels whose arithmetic could are dispatched by hand, through use_avx2()).
#if defined(__GNUC__) && defined(__x86_64__) && defined(__linux__)
#define MORVEX_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define MORVEX_CLONES
#endif

namespace morvex {

// A per-call array that lives on the stack when small (the common case: one value per variable),
// so that a call allocates nothing but its result.
template <class T, size_t N = 128>
class Scratch {
public:
    explicit Scratch(size_t n) : p_(n <= N ? buf_ : (heap_.reset(new T[n]), heap_.get())) {}
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    T *data() { return p_; }
    const T *data() const { return p_; }
    T &operator[](size_t i) { return p_[i]; }
    const T &operator[](size_t i) const { return p_[i]; }

private:
    T buf_[N];
    std::unique_ptr<T[]> heap_;
    T *p_;
};

// A double as int64, saturating at the ends of the int64 range (NaN gives 0).
inline int64_t saturate_i64(double v) {
    if (v != v) return 0;
    if (v <= -9223372036854775808.0) return INT64_MIN;
    if (v >= 9223372036854775808.0) return INT64_MAX;
    return static_cast<int64_t>(v);
}

// Row g of a matrix with R rows split into G groups starts at edge(R, G, g).
inline int64_t group_edge(int64_t rows, int64_t groups, int64_t g) { return g * rows / groups; }

// ---- creation (create.cpp)
// out: nind x nvar; lower/upper: nvar each.
void crtrp(Rng &rng, int64_t nind, int64_t nvar, const double *lower, const double *upper, double *out);
// lo/hi: inclusive integer bounds per column.
void crtip(Rng &rng, int64_t nind, int64_t nvar, const int64_t *lo, const int64_t *hi, int64_t *out);

// ---- eight generator streams side by side (create.cpp)
// Eight xoshiro256++ streams, keyed by 32 draws of rng: word w of stream l in s[w][l]. One stream makes
// its draws one after the other, each step waiting on the last; eight independent ones advance
// together in vector registers.
struct Streams {
    explicit Streams(Rng &rng);
    alignas(32) uint64_t s[4][8];
};

// The next len draws of the streams (len a multiple of 8): out[k] is the next draw of stream k % 8.
// The same on every instruction set (the AVX2 build takes four lanes per vector, the baseline two).
void stream_draws(Streams &st, uint64_t *out, int64_t len);

// ---- crossover (crossover.cpp)
enum class Crossover { SinglePoint, TwoPoint, Uniform, Shuffle, Discrete, Intermediate, Line, SBX, BLX };

struct CrossoverParams {
    double prob;    // probability that a pair is crossed
    double d;       // extension of intermediate / line recombination
    double eta;     // SBX distribution index
    double alpha;   // BLX-alpha extension
    bool round;     // round the children of arithmetic operators (integer populations)
};

inline bool moves_genes(Crossover op) { return op <= Crossover::Discrete; }

// out holds a copy of the parents (rows x nvar); the pairs of every group are crossed in place.
// The gene-moving operators take elements of any type of 1, 2, 4 or 8 bytes (they only move them).
void recombine_moving(Rng &rng, Crossover op, const CrossoverParams &par, int64_t rows, int64_t nvar,
                      int64_t groups, void *out, size_t itemsize);
void recombine_arithmetic(Rng &rng, Crossover op, const CrossoverParams &par, int64_t rows, int64_t nvar,
                          int64_t groups, double *out);
// The same, with the parents in `in` (not overlapping out) and out uninitialised: out ends up as
// the copy crossed in place would, from the same draws, but a large population is read from memory
// once instead of twice (xovdp of 100,000 x 30 doubles into a fresh result: about 2.9 ms instead of
// 3.7 to 4.1 ms, most of the rest being the page faults of the result).
void recombine_moving(Rng &rng, Crossover op, const CrossoverParams &par, int64_t rows, int64_t nvar,
                      int64_t groups, const void *in, void *out, size_t itemsize);
void recombine_arithmetic(Rng &rng, Crossover op, const CrossoverParams &par, int64_t rows, int64_t nvar,
                          int64_t groups, const double *in, double *out);

// ---- mutation (mutation.cpp)
enum class Mutation { Breeder, Gauss, Integer };

struct MutationParams {
    Mutation kind;
    double pm;       // per-gene mutation probability
    double spread;   // breeder / integer step range, or Gaussian sigma, as a fraction of the domain
    int precision;   // number of terms of the breeder step
    bool integer;    // keep integer values (always true for Integer and for int64 populations)
};

// out = in clipped into [lower, upper] (rounded for integer work), then mutated; in and out may not
// alias. For integer work the bounds must already be ceil(lower) and floor(upper). Returns the flat
// index of the first NaN or infinite gene of in (nothing is mutated then), or -1.
int64_t mutate(Rng &rng, const MutationParams &par, int64_t rows, int64_t nvar, const double *in,
               const double *lower, const double *upper, double *out);
int64_t mutate(Rng &rng, const MutationParams &par, int64_t rows, int64_t nvar, const int64_t *in,
               const double *lower, const double *upper, int64_t *out);

// ---- bulk copies and the instruction set (copy.cpp)
// memcpy for large blocks of memory that do not overlap, kept clear of a slow path of some C libraries.
void copy_bytes(void *dst, const void *src, size_t n);

// Whether the kernels built twice take their AVX2 build: where the CPU has AVX2, unless the environment
// variable MORVEX_FORCE_BASELINE is set to anything but "" or "0" when it is first asked (so that a
// test can compare the builds, which give the same results to the bit).
bool use_avx2();

// ---- ranking and selection (select.cpp)
// feasible may be null (all feasible). out: rows fitness values.
void ranking(int64_t rows, const double *obj, const uint8_t *feasible, double sp, int64_t groups,
             double *out);

enum class Selection { Roulette, Universal, Tournament, ElitistTournament };

// Writes the selected row numbers (total of them, shared out over the groups) to idx.
void select(Rng &rng, Selection op, int64_t rows, const double *fitness, int64_t groups, int64_t total,
            int tour_size, int64_t *idx);

}  // namespace morvex
