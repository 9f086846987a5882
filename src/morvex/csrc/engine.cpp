// engine.cpp: the evolution engine (see engine.h): breeding, survivor selection, migration, the best point.
#include "engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>

namespace morvex {

namespace {

double clamp(double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Rank order of an island's rows, best first: feasible by value, then infeasible (rejected by the flag
// last, by violation, then value), then non-finite.
struct Order {
    const double *values;
    const uint8_t *feasible;
    const double *violation;
    int cls(int64_t i) const {
        return std::isfinite(values[i]) ? (feasible[i] && violation[i] == 0.0 ? 0 : 1) : 2;
    }
    bool operator()(int64_t a, int64_t b) const {
        const int ca = cls(a), cb = cls(b);
        if (ca != cb) return ca < cb;
        if (ca == 2) return a < b;
        if (ca == 1) {
            if (feasible[a] != feasible[b]) return feasible[a] > feasible[b];
            if (violation[a] != violation[b]) return violation[a] < violation[b];
        }
        return values[a] < values[b] || (values[a] == values[b] && a < b);
    }
};

Ranked ranked(double v, bool feasible, int64_t row) {
    const bool finite = std::isfinite(v);
    return {finite ? (feasible ? 0u : 1u) : 2u, static_cast<int32_t>(row), finite ? order_key(v) : 0};
}

// Whether a ranks before b, without a branch: in a binary search the outcome is a coin toss.
inline bool before(const Ranked &a, const Ranked &b) {
#if defined(__SIZEOF_INT128__)
    __extension__ typedef unsigned __int128 u128;
    return ((static_cast<u128>(a.cls) << 64) | a.key) < ((static_cast<u128>(b.cls) << 64) | b.key);
#else
    return (a.cls < b.cls) | ((a.cls == b.cls) & (a.key < b.key));
#endif
}

inline bool tied(const Ranked &a, const Ranked &b) { return a.cls == b.cls && a.key == b.key; }

// Sorts a[0, n) into rank order (ties in any order): by insertion where n is as small as the slots of
// rank_merged() mostly are.
void sort_few(Ranked *a, int64_t n) {
    if (n > 16) {
        std::sort(a, a + n, [](const Ranked &x, const Ranked &y) { return before(x, y); });
        return;
    }
    for (int64_t i = 1; i < n; ++i) {
        const Ranked x = a[i];
        int64_t j = i;
        for (; j > 0 && before(x, a[j - 1]); --j) a[j] = a[j - 1];
        a[j] = x;
    }
}

// The smallest and largest value of each column of x (rows x nvar, rows >= 1), four rows per sweep of
// the running values: a sweep per row would wait on its own stores.
void column_ranges(const double *__restrict x, int64_t rows, int64_t nvar, std::vector<double> &low_v,
                   std::vector<double> &high_v) {
    low_v.assign(x, x + nvar);
    high_v.assign(x, x + nvar);
    double *__restrict low = low_v.data(), *__restrict high = high_v.data();
    int64_t k = 1;
    for (; k + 4 <= rows; k += 4) {
        const double *a = x + k * nvar, *b = a + nvar, *c = b + nvar, *d = c + nvar;
        for (int64_t j = 0; j < nvar; ++j) {
            low[j] = std::min(low[j], std::min(std::min(a[j], b[j]), std::min(c[j], d[j])));
            high[j] = std::max(high[j], std::max(std::max(a[j], b[j]), std::max(c[j], d[j])));
        }
    }
    for (; k < rows; ++k)
        for (int64_t j = 0; j < nvar; ++j) {
            low[j] = std::min(low[j], x[k * nvar + j]);
            high[j] = std::max(high[j], x[k * nvar + j]);
        }
}

}  // namespace

Engine::Engine(EngineConfig cfg, const uint64_t (&key)[4], const double *x0, int64_t x0_rows) : cfg_(std::move(cfg)) {
    layout();
    uint64_t any = 0;
    for (int w = 0; w < 4; ++w) any |= (stream_.s[w] = key[w]);
    if (any == 0) stream_.s[0] = 0x9E3779B97F4A7C15ull;  // the one state xoshiro cannot leave
    const int64_t nvar = cfg_.nvar;
    pending_.resize(static_cast<size_t>(rows_ * nvar));
    Rng r = stream_.child();
    for (size_t i = 0; i < cfg_.islands.size(); ++i) {
        const Island &isl = cfg_.islands[i];
        double *out = pending_.data() + offsets_[i] * nvar;
        crtrp(r, isl.popsize, nvar, isl.lower.data(), isl.upper.data(), out);
        for (int64_t j = 0; j < nvar; ++j) {
            if (!isl.integer[j]) continue;
            // Every integer of the range equally likely, the ends included.
            const uint64_t span = static_cast<uint64_t>(isl.upper[j] - isl.lower[j]) + 1;
            for (int64_t k = 0; k < isl.popsize; ++k)
                out[k * nvar + j] = isl.lower[j] + static_cast<double>(r.below(span));
        }
    }
    if (x0 && x0_rows > 0) std::memcpy(pending_.data(), x0, sizeof(double) * static_cast<size_t>(x0_rows * nvar));
    phase_ = Phase::Initial;
}

Engine::Engine(EngineConfig cfg, State st) : cfg_(std::move(cfg)) {
    layout();
    const size_t cells = static_cast<size_t>(rows_ * cfg_.nvar);
    const bool parents = st.phase != Phase::Initial;
    if (st.pending.size() != (st.phase == Phase::Parents ? 0 : cells) || st.parents.size() != (parents ? cells : 0) ||
        st.values.size() != (parents ? static_cast<size_t>(rows_) : 0) || st.feasible.size() != st.values.size() ||
        (!st.violation.empty() && st.violation.size() != st.values.size()) ||
        st.island_best.size() != cfg_.islands.size())
        throw std::invalid_argument("the saved state does not match the engine's islands");
    std::memcpy(stream_.s, st.stream, sizeof stream_.s);
    phase_ = st.phase;
    generation_ = st.generation;
    evaluations_ = st.evaluations;
    parents_ = std::move(st.parents);
    values_ = std::move(st.values);
    feasible_ = std::move(st.feasible);
    violation_ = std::move(st.violation);
    violation_.resize(values_.size(), 0.0);  // a run saved before violations were kept had none
    least_ = std::move(st.least);
    eps0_ = st.eps0;
    pending_ = std::move(st.pending);
    if (pending_.empty()) pending_.resize(cells);
    best_ = std::move(st.best);
    island_best_ = std::move(st.island_best);
    history_ = std::move(st.history);
    best_trace_ = std::move(st.best_trace);
    if (best_trace_.size() != history_.size() * static_cast<size_t>(cfg_.nvar))
        throw std::invalid_argument("the saved state does not match the engine's islands");
}

void Engine::layout() {
    offsets_.assign(1, 0);
    for (const Island &isl : cfg_.islands) {
        if (isl.popsize > (int64_t{1} << 30))  // rows of the rank order are numbered in 32 bits
            throw std::invalid_argument("an island of more than 2**30 rows");
        offsets_.push_back(offsets_.back() + isl.popsize);
    }
    rows_ = offsets_.back();
    island_best_.assign(cfg_.islands.size(), Best());
    if (cfg_.pm < 0.0) cfg_.pm = 1.0 / static_cast<double>(cfg_.nvar);
}

Engine::State Engine::state() const {
    State st;
    std::memcpy(st.stream, stream_.s, sizeof st.stream);
    st.phase = phase_;
    st.generation = generation_;
    st.evaluations = evaluations_;
    st.parents = parents_;
    st.values = values_;
    st.feasible = feasible_;
    st.violation = violation_;
    st.least = least_;
    st.eps0 = eps0_;
    if (phase_ != Phase::Parents) st.pending = pending_;
    st.best = best_;
    st.island_best = island_best_;
    st.history = history_;
    st.best_trace = best_trace_;
    return st;
}

const double *Engine::ask() {
    if (phase_ == Phase::Parents) {
        breed();
        phase_ = Phase::Offspring;
    }
    return pending_.data();
}

void Engine::breed() {
    const int64_t nvar = cfg_.nvar;
    Rng r = stream_.child();
    for (size_t i = 0; i < cfg_.islands.size(); ++i) {
        const Island &isl = cfg_.islands[i];
        const int64_t n = isl.popsize, cells = n * nvar;
        const double *in = parents_.data() + offsets_[i] * nvar;
        double *out = pending_.data() + offsets_[i] * nvar;
        work_.resize(static_cast<size_t>(cells));
        // 1 - recombine the island's parents; children made of the parents' own genes lie inside the
        // island's bounds already, so they are bred in place and not clipped
        const bool adaptive = cfg_.adaptive && cfg_.mutation != Mutation::Integer;
        double *children = adaptive && moves_genes(cfg_.crossover) ? out : work_.data();
        if (moves_genes(cfg_.crossover))
            recombine_moving(r, cfg_.crossover, cfg_.cross, n, nvar, 1, in, children, sizeof(double));
        else
            recombine_arithmetic(r, cfg_.crossover, cfg_.cross, n, nvar, 1, in, children);
        // 2 - mutate within the island's own bounds
        if (adaptive) {
            // The island's extent: the widest of its columns, relative to the domain. One shrunken column
            // (a gene that drifted to one value) does not shrink the steps of the others.
            column_ranges(in, n, nvar, low_, high_);
            double extent = 0.0;
            for (int64_t j = 0; j < nvar; ++j) {
                const double domain = isl.upper[j] - isl.lower[j];
                if (!(domain > 0.0)) continue;
                extent = std::max(extent, (high_[j] - low_[j]) / domain);
            }
            const double fraction = std::max(std::min(cfg_.spread, cfg_.reach * extent), cfg_.floor);
            range_.resize(static_cast<size_t>(nvar));
            for (int64_t j = 0; j < nvar; ++j) range_[j] = fraction * (isl.upper[j] - isl.lower[j]);
            mutate_ranges(r, cfg_.mutation, cfg_.pm, cfg_.precision, n, nvar, children, isl.lower.data(),
                          isl.upper.data(), range_.data(), isl.integer.data(), out);
            continue;
        }
        MutationParams par{cfg_.mutation, cfg_.pm, cfg_.spread, cfg_.precision, cfg_.mutation == Mutation::Integer};
        if (mutate(r, par, n, nvar, work_.data(), isl.lower.data(), isl.upper.data(), out) >= 0)
            throw std::logic_error("morvex: the engine bred a non-finite gene");
        for (int64_t j = 0; j < nvar; ++j) {
            if (!isl.integer[j]) continue;
            for (int64_t k = 0; k < n; ++k) {
                double &v = out[k * nvar + j];
                v = clamp(std::nearbyint(v), isl.lower[j], isl.upper[j]);
            }
        }
    }
}

double Engine::epsilon() const {
    if (cfg_.rule != ConstraintRule::Epsilon || generation_ >= cfg_.eps_generations) return 0.0;
    const double t = static_cast<double>(generation_) / static_cast<double>(cfg_.eps_generations);
    return eps0_ * std::pow(1.0 - t, cfg_.eps_cp);
}

void Engine::consider(const double *x, double v, bool ok, double cv, size_t island) {
    if (!ok || !std::isfinite(v)) return;
    const int64_t gen = phase_ == Phase::Initial ? 0 : generation_ + 1;
    if (cv > 0.0) {
        if (best_.found || (least_.found && !(cv < least_.violation || (cv == least_.violation && v < least_.value))))
            return;
        least_.found = true;
        least_.value = v;
        least_.violation = cv;
        least_.generation = gen;
        least_.x.assign(x, x + cfg_.nvar);
        return;
    }
    for (Best *b : {&best_, &island_best_[island]}) {
        if (b->found && !(v < b->value)) continue;
        b->found = true;
        b->value = v;
        b->generation = gen;
        b->x.assign(x, x + cfg_.nvar);
    }
}

void Engine::tell(const double *values, const uint8_t *feasible, const double *violation) {
    const int64_t nvar = cfg_.nvar;
    if (!violation) {
        // Each island's first row of least feasible finite value is the only one that can be a new best.
        for (size_t i = 0; i < cfg_.islands.size(); ++i) {
            int64_t top = -1;
            const double low_end = std::numeric_limits<double>::infinity();
            double low = low_end;
            for (int64_t k = offsets_[i]; k < offsets_[i + 1]; ++k) {
                const bool better = values[k] < low && values[k] > -low_end && (!feasible || feasible[k]);
                top = better ? k : top;
                low = better ? values[k] : low;
            }
            if (top >= 0) consider(pending_.data() + top * nvar, low, true, 0.0, i);
        }
    } else {
        // Violating rows also compete for the least violating point.
        for (size_t i = 0; i < cfg_.islands.size(); ++i)
            for (int64_t k = offsets_[i]; k < offsets_[i + 1]; ++k)
                consider(pending_.data() + k * nvar, values[k], !feasible || feasible[k], violation[k], i);
    }
    evaluations_ += rows_;
    if (phase_ == Phase::Initial) {
        parents_ = pending_;
        parent_order_valid_ = false;
        values_.assign(values, values + rows_);
        feasible_.resize(static_cast<size_t>(rows_));
        for (int64_t k = 0; k < rows_; ++k) feasible_[k] = (!feasible || feasible[k]) && std::isfinite(values[k]);
        if (violation)
            violation_.assign(violation, violation + rows_);
        else
            violation_.assign(static_cast<size_t>(rows_), 0.0);
        // The epsilon rule's first level: the violation of the eps_theta quantile of the initial rows.
        std::vector<double> sorted(violation_);
        const size_t at = std::min(sorted.size() - 1, static_cast<size_t>(cfg_.eps_theta * static_cast<double>(rows_)));
        std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(at), sorted.end());
        eps0_ = sorted[at];
    } else if (phase_ == Phase::Offspring) {
        Rng r = stream_.child();
        next_.resize(parents_.size());
        if (!parent_order_valid_) order_parents();
        for (size_t i = 0; i < cfg_.islands.size(); ++i) survive(i, r, values, feasible, violation);
        parents_.swap(next_);
        ++generation_;
        if (cfg_.migration_interval > 0 && cfg_.islands.size() > 1 && generation_ % cfg_.migration_interval == 0) {
            migrate();
            parent_order_valid_ = false;
        }
    } else {
        throw std::logic_error("morvex: tell() without rows asked");
    }
    phase_ = Phase::Parents;
    record();
}

void Engine::survive(size_t island, Rng &r, const double *values, const uint8_t *feasible, const double *violation) {
    const int64_t nvar = cfg_.nvar, n = cfg_.islands[island].popsize, a = offsets_[island], m = 2 * n;
    const size_t row_bytes = sizeof(double) * static_cast<size_t>(nvar);
    merged_values_.resize(static_cast<size_t>(m));
    merged_feasible_.resize(static_cast<size_t>(m));
    merged_violation_.resize(static_cast<size_t>(m));
    fitness_.resize(static_cast<size_t>(m));
    idx_.resize(static_cast<size_t>(n));
    // The columns as plain pointers: a store through a byte pointer could otherwise change where any
    // vector's data lies, and each would be loaded again per row.
    double *mv = merged_values_.data(), *mc = merged_violation_.data(), *pv = values_.data() + a,
           *pc = violation_.data() + a;
    uint8_t *mf = merged_feasible_.data(), *pf = feasible_.data() + a;
    // 1 - merge: parents above, offspring below (their rows stay where they are)
    for (int64_t k = 0; k < n; ++k) {
        mv[k] = pv[k];
        mf[k] = pf[k];
        const double v = values[a + k];
        mv[n + k] = v;
        mf[n + k] = (!feasible || feasible[a + k]) && std::isfinite(v);
        mc[k] = pc[k];
        mc[n + k] = violation ? violation[a + k] : 0.0;
    }
    // 2 - rank with feasibility (see Ranked): the linear ranking of the merged rows; when rows violate
    // the constraints, by the configured rule, infeasible rows by their violation
    bool violated = false;
    for (int64_t k = 0; k < m; ++k) violated |= merged_violation_[k] > 0.0;
    if (!violated) {
        rank_merged(island);
    } else {
        rank_values_.resize(static_cast<size_t>(m));
        for (int64_t k = 0; k < m; ++k)
            rank_values_[k] =
                std::isfinite(merged_values_[k]) ? merged_values_[k] : std::numeric_limits<double>::quiet_NaN();
        if (cfg_.rule == ConstraintRule::Stochastic)
            stochastic_ranking(r, m, rank_values_.data(), merged_feasible_.data(), merged_violation_.data(), cfg_.pf,
                               cfg_.pressure, 1, fitness_.data());
        else
            constrained_ranking(m, rank_values_.data(), merged_feasible_.data(), merged_violation_.data(),
                                epsilon(), cfg_.pressure, 1, fitness_.data());
    }
    // 3 - survivors become the next parents
    select(r, cfg_.selection, m, fitness_.data(), 1, n, cfg_.tour_size, idx_.data());
    // into the next parents, which tell() swaps in once every island is done
    // merged row t is parent t or offspring t - n: picked by index, as which one it is is a coin toss
    const double *from[2] = {parents_.data() + a * nvar, pending_.data() + a * nvar};
    double *next = next_.data() + a * nvar;
    const int64_t *idx = idx_.data();
    for (int64_t k = 0; k < n; ++k) {
        const int64_t t = idx[k], o = t >= n;
        std::memcpy(next + k * nvar, from[o] + (t - o * n) * nvar, row_bytes);
        pv[k] = mv[t];
        pf[k] = mf[t];
        pc[k] = mc[t];
    }
    // 4 - the next parents' rank order: the survivors by their places in the merged order (a counting pass);
    // after a ranking by violation, the next generation sorts its parents afresh
    if (violated) {
        parent_order_valid_ = false;
        return;
    }
    count_.assign(static_cast<size_t>(m + 1), 0);
    int32_t *count = count_.data();
    const int32_t *place = place_.data();
    for (int64_t k = 0; k < n; ++k) ++count[place[idx[k]] + 1];
    for (int64_t p = 0; p < m; ++p) count[p + 1] += count[p];
    Ranked *order = parent_order_.data() + a;
    const Ranked *merged = merged_order_.data();
    for (int64_t k = 0; k < n; ++k) {
        const int32_t p = place[idx[k]];
        Ranked &o = order[count[p]++];
        o = merged[p];
        o.row = static_cast<int32_t>(k);
    }
}

// The merged rows (parents 0 .. n-1 in their rank order, offspring n .. 2n-1) in rank order, each
// offspring placed by a binary search among the parents and the few that share a place sorted, then
// their fitness, as ranking() gives it: linear in the rank, ties at the mean of their ranks.
void Engine::rank_merged(size_t island) {
    const int64_t n = cfg_.islands[island].popsize, a = offsets_[island], m = 2 * n;
    const Ranked *parents = parent_order_.data() + a;
    merged_order_.resize(static_cast<size_t>(m));
    offspring_order_.resize(static_cast<size_t>(n));
    place_.resize(static_cast<size_t>(m));
    count_.assign(static_cast<size_t>(n + 1), 0);
    Ranked *found = merged_order_.data() + n;  // the offspring's entries, until the merged order is written
    for (int64_t k = 0; k < n; ++k) found[k] = ranked(merged_values_[n + k], merged_feasible_[n + k], n + k);
    // Searches side by side, a group at a time, so that their chains of dependent loads overlap.
    constexpr int64_t kGroup = 8;
    for (int64_t k0 = 0; k0 < n; k0 += kGroup) {
        const int64_t lanes = std::min(kGroup, n - k0);
        Ranked o[kGroup];
        const Ranked *base[kGroup];
        for (int64_t l = 0; l < kGroup; ++l) {
            o[l] = found[k0 + (l < lanes ? l : 0)];
            base[l] = parents;
        }
        for (int64_t len = n; len > 1;) {
            const int64_t half = len / 2;
            for (int64_t l = 0; l < kGroup; ++l) base[l] += half * static_cast<int64_t>(before(base[l][half - 1], o[l]));
            len -= half;
        }
        for (int64_t l = 0; l < lanes; ++l) {
            const int32_t slot = static_cast<int32_t>(base[l] - parents) + static_cast<int32_t>(before(*base[l], o[l]));
            place_[k0 + l] = slot;  // the parents ranked before it
            ++count_[slot];
        }
    }
    // Offspring by slot (slot s starts at count_[s] afterwards), then sorted within their slots.
    for (int64_t s = 1; s <= n; ++s) count_[s] += count_[s - 1];
    slot_of_.resize(static_cast<size_t>(n));
    for (int64_t k = n - 1; k >= 0; --k) {
        const int32_t s = place_[k], q = --count_[s];
        offspring_order_[q] = found[k];
        slot_of_[q] = s;
    }
    // One insertion pass over all slots at once: an entry moves only behind a better one of its own slot,
    // which is rare, so the test rarely branches the other way.
    Ranked *off = offspring_order_.data();
    const int32_t *slot = slot_of_.data();
    for (int64_t q = 1; q < n; ++q) {
        if (!((slot[q] == slot[q - 1]) & before(off[q], off[q - 1]))) continue;
        const Ranked x = off[q];
        const int32_t s = slot[q];
        int64_t j = q;
        do {
            off[j] = off[j - 1];
            --j;
        } while (j > 0 && slot[j - 1] == s && before(x, off[j - 1]));
        off[j] = x;
    }
    // Offspring q of slot s has q offspring and s parents before it; parent s has s parents and the
    // offspring of slots 0 .. s before it: every entry's place without a loop of varying length.
    for (int64_t q = 0; q < n; ++q) merged_order_[q + slot_of_[q]] = off[q];
    for (int64_t s = 0; s < n; ++s) merged_order_[s + count_[s + 1]] = parents[s];
    // Position p (0 = best) is rank k = m-1-p; a run of ties gets F at the mean of its ranks.
    const double slope = 2.0 * (cfg_.pressure - 1.0) / static_cast<double>(m - 1), base = 2.0 - cfg_.pressure;
    const Ranked *order = merged_order_.data();
    for (int64_t q0 = 0; q0 < m;) {
        int64_t q1 = q0 + 1;
        while (q1 < m && tied(order[q1], order[q0])) ++q1;
        const double k = static_cast<double>(m - 1) - 0.5 * static_cast<double>(q0 + q1 - 1);
        const double f = base + slope * k;
        for (int64_t t = q0; t < q1; ++t) {
            fitness_[order[t].row] = f;
            place_[order[t].row] = static_cast<int32_t>(t);
        }
        q0 = q1;
    }
}

void Engine::order_parents() {
    parent_order_.resize(static_cast<size_t>(rows_));
    for (size_t i = 0; i < cfg_.islands.size(); ++i) {
        const int64_t a = offsets_[i], n = cfg_.islands[i].popsize;
        Ranked *order = parent_order_.data() + a;
        for (int64_t k = 0; k < n; ++k) order[k] = ranked(values_[a + k], feasible_[a + k] != 0, k);
        sort_few(order, n);
    }
    parent_order_valid_ = true;
}

void Engine::migrate() {
    const int64_t nvar = cfg_.nvar;
    const size_t count = cfg_.islands.size();
    struct Migrant {
        std::vector<double> x;
        double value, violation;
        uint8_t feasible;
    };
    std::vector<std::vector<Migrant>> out(count);
    std::vector<std::vector<int64_t>> order(count);
    for (size_t i = 0; i < count; ++i) {
        const int64_t a = offsets_[i], n = cfg_.islands[i].popsize;
        std::vector<int64_t> &o = order[i];
        o.resize(static_cast<size_t>(n));
        std::iota(o.begin(), o.end(), 0);
        std::sort(o.begin(), o.end(), Order{values_.data() + a, feasible_.data() + a, violation_.data() + a});
        const int64_t k = std::min(cfg_.migration_count, n);
        for (int64_t t = 0; t < k; ++t) {
            const int64_t row = a + o[t];
            out[i].push_back({std::vector<double>(parents_.begin() + row * nvar, parents_.begin() + (row + 1) * nvar),
                              values_[row], violation_[row], feasible_[row]});
        }
    }
    // The best of island i replace the worst of island i + 1; a migrant outside that island's box (or with
    // a fraction in one of its integer variables) stays home.
    for (size_t i = 0; i < count; ++i) {
        const size_t to = (i + 1) % count;
        const Island &isl = cfg_.islands[to];
        const int64_t a = offsets_[to], n = isl.popsize;
        int64_t slot = n - 1;
        for (const Migrant &mg : out[i]) {
            bool fits = true;
            for (int64_t j = 0; j < nvar && fits; ++j)
                fits = mg.x[j] >= isl.lower[j] && mg.x[j] <= isl.upper[j] &&
                       (!isl.integer[j] || std::nearbyint(mg.x[j]) == mg.x[j]);
            if (!fits || slot < 0) continue;
            const int64_t row = a + order[to][slot--];
            std::copy(mg.x.begin(), mg.x.end(), parents_.begin() + row * nvar);
            values_[row] = mg.value;
            violation_[row] = mg.violation;
            feasible_[row] = mg.feasible;
        }
    }
}

void Engine::record() {
    double sum = 0.0;
    int64_t counted = 0;
    for (int64_t k = 0; k < rows_; ++k)
        if (feasible_row(k)) {
            sum += values_[k];
            ++counted;
        }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    history_.push_back({generation_, best_.found ? best_.value : nan, counted ? sum / counted : nan, evaluations_});
    if (best_.found)
        best_trace_.insert(best_trace_.end(), best_.x.begin(), best_.x.end());
    else
        best_trace_.insert(best_trace_.end(), static_cast<size_t>(cfg_.nvar), nan);
}

}  // namespace morvex
