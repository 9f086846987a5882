// engine.h: the evolution engine: islands of a population bred, evaluated outside and selected here.
//
// Nothing here knows Python. The engine asks for rows to be evaluated (the initial population, then
// every generation's offspring) and is told their values; between the two it holds the rows it asked
// for, so that a failed evaluation leaves it as it was and the same rows are asked again.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "kernels.h"
#include "rng.h"

namespace morvex {

// The engine's own random stream: xoshiro256++ with its four state words in the open, so that a run
// can be saved and resumed exactly. Each step of the engine keys a kernel stream from four of its draws.
struct Stream {
    uint64_t s[4];

    uint64_t next() { return xoshiro_next(s); }
    Rng child() {
        const uint64_t key[4] = {next(), next(), next(), next()};
        return Rng(key);
    }
};

struct Island {
    int64_t popsize = 0;
    std::vector<double> lower, upper;  // integer columns hold ceil(lower) and floor(upper)
    std::vector<uint8_t> integer;
};

struct EngineConfig {
    int64_t nvar = 0;
    std::vector<Island> islands;
    Selection selection = Selection::Universal;
    int tour_size = 2;
    double pressure = 2.0;  // selective pressure of the linear ranking
    Crossover crossover = Crossover::Uniform;
    CrossoverParams cross{0.9, 0.25, 15.0, 0.5, false};
    Mutation mutation = Mutation::Breeder;
    double pm = -1.0;     // per-gene mutation probability; below 0: 1 / nvar
    double spread = 0.1;  // step range (or sigma) as a fraction of each variable's domain
    int precision = 16;
    // Adaptive steps: the range of variable j in an island is domain_j times min(spread, reach * e), at
    // least floor * domain_j, e the widest extent of the island's parents in any variable relative to its
    // domain: the steps shrink as the island converges, and the search keeps gaining precision.
    bool adaptive = true;
    double reach = 1.0;
    double floor = 1e-15;
    int64_t migration_interval = 0;  // 0: independent islands
    int64_t migration_count = 1;
    // How rows with a violation rank among parents and offspring. Epsilon: the level starts at the
    // violation of the eps_theta quantile of the initial population and shrinks as (1 - t / Tc)^cp to 0
    // at generation Tc = eps_generations. Stochastic: pairs compare by value with probability pf.
    ConstraintRule rule = ConstraintRule::Feasibility;
    double eps_theta = 0.2, eps_cp = 5.0, pf = 0.45;
    int64_t eps_generations = 0;
};

// The best point found: feasible with a finite value (or, for the least violating point, the smallest
// violation, ties by value).
struct Best {
    bool found = false;
    double value = 0.0, violation = 0.0;
    int64_t generation = 0;
    std::vector<double> x;
};

struct Record {
    int64_t generation;
    double best, mean;
    int64_t evaluations;
};

enum class Phase : int { Initial = 0, Parents = 1, Offspring = 2 };

// A row's place in the rank order, best first: feasible rows by value, then infeasible rows by value,
// then rows of non-finite value (all tied).
struct Ranked {
    uint32_t cls;  // 0 feasible, 1 infeasible, 2 not finite
    int32_t row;
    uint64_t key;  // order_key of the value; 0 where not finite
};

class Engine {
public:
    // x0 (x0_rows x nvar, may be null) fills the first rows of the initial population, island by island;
    // it must lie inside the islands' bounds (checked by the caller).
    Engine(EngineConfig cfg, const uint64_t (&key)[4], const double *x0, int64_t x0_rows);

    const EngineConfig &config() const { return cfg_; }
    int64_t rows() const { return rows_; }
    int64_t nvar() const { return cfg_.nvar; }
    int64_t offset(size_t island) const { return offsets_[island]; }

    // Makes the next offspring when nothing is waiting for values; returns the rows waiting (rows x nvar).
    const double *ask();
    bool waiting() const { return phase_ != Phase::Parents; }
    const double *pending() const { return pending_.data(); }
    // The values of the waiting rows, in the sense of minimisation; feasible may be null (all feasible),
    // violation may be null (none: every row satisfies the constraints).
    void tell(const double *values, const uint8_t *feasible, const double *violation = nullptr);
    // A waiting row replaced by an improved one (a local search's); each replacement counts as an evaluation.
    void replace(int64_t row, const double *x) {
        std::copy(x, x + cfg_.nvar, pending_.begin() + row * cfg_.nvar);
        ++evaluations_;
    }

    Phase phase() const { return phase_; }
    int64_t generation() const { return generation_; }
    int64_t evaluations() const { return evaluations_; }
    const std::vector<double> &population() const { return parents_; }
    const std::vector<double> &values() const { return values_; }
    const std::vector<uint8_t> &feasible() const { return feasible_; }
    const std::vector<double> &violation() const { return violation_; }
    // Parent k is feasible: accepted by the flags, with a finite value and no violation.
    bool feasible_row(int64_t k) const { return feasible_[k] && violation_[k] == 0.0; }
    const Best &best() const { return best_; }
    // The least violating point with a finite value, kept while no feasible point is found.
    const Best &least() const { return least_; }
    // The violation level of the epsilon rule at the next survivor selection (0 for the other rules).
    double epsilon() const;
    const std::vector<Best> &island_best() const { return island_best_; }
    const std::vector<Record> &history() const { return history_; }
    // The best point so far after each record (nvar values per record; NaN before one is found).
    const std::vector<double> &best_trace() const { return best_trace_; }
    Stream &stream() { return stream_; }

    // Everything a saved run holds, for restoring it exactly.
    struct State {
        uint64_t stream[4];
        Phase phase;
        int64_t generation, evaluations;
        std::vector<double> parents, values, pending, violation;
        std::vector<uint8_t> feasible;
        Best best, least;
        double eps0 = 0.0;
        std::vector<Best> island_best;
        std::vector<Record> history;
        std::vector<double> best_trace;
    };
    State state() const;
    Engine(EngineConfig cfg, State st);

private:
    void layout();
    void breed();
    void survive(size_t island, Rng &r, const double *values, const uint8_t *feasible, const double *violation);
    void rank_merged(size_t island);
    void order_parents();
    void migrate();
    void consider(const double *x, double v, bool ok, double cv, size_t island);
    void record();

    EngineConfig cfg_;
    std::vector<int64_t> offsets_;  // first row of each island; offsets_.back() == rows_
    int64_t rows_ = 0;
    Stream stream_{};
    Phase phase_ = Phase::Initial;
    int64_t generation_ = 0, evaluations_ = 0;
    std::vector<double> parents_, values_, pending_;
    std::vector<uint8_t> feasible_;
    std::vector<double> violation_;
    Best best_, least_;
    double eps0_ = 0.0;
    std::vector<Best> island_best_;
    std::vector<Record> history_;
    std::vector<double> best_trace_;
    // Work space of a generation, kept between generations.
    std::vector<double> merged_values_, merged_violation_, rank_values_, fitness_, work_, range_, low_, high_, next_;
    std::vector<uint8_t> merged_feasible_;
    std::vector<int64_t> idx_;
    // Each island's parents in rank order (rows numbered within the island), kept from one generation to
    // the next so that a generation sorts only its offspring; invalid after anything else moves parents.
    std::vector<Ranked> parent_order_;
    bool parent_order_valid_ = false;
    std::vector<Ranked> merged_order_, offspring_order_;
    std::vector<int32_t> place_, count_, slot_of_;
};

}  // namespace morvex
