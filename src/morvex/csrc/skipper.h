// skipper.h: the successes of n independent Bernoulli trials, visited by geometric jumps.
#pragma once

#include <cmath>
#include <cstdint>

#include "rng.h"

namespace morvex {

// Walks the indices 0 .. n-1 that succeed in independent Bernoulli(p) trials by jumping over the
// failures: the gap to the next success is geometric, so the cost is one draw per success.
class BernoulliSkipper {
public:
    BernoulliSkipper(Rng &rng, double p, uint64_t n) : rng_(rng), n_(n) {
        if (p >= 1.0) {
            mode_ = All;
        } else if (p <= 0.0) {
            mode_ = None;
        } else {
            mode_ = Skip;
            inv_log_q_ = 1.0 / std::log1p(-p);
        }
        advance(true);
    }

    bool done() const { return next_ >= n_; }
    uint64_t index() const { return next_; }
    void next() { advance(false); }

private:
    void advance(bool first) {
        uint64_t step = first ? 0 : 1;
        if (mode_ == None) {
            next_ = n_;
            return;
        }
        if (mode_ == Skip) {
            const double gap = std::floor(std::log(rng_.uniform_pos()) * inv_log_q_);
            if (!(gap < static_cast<double>(n_ - next_))) {
                next_ = n_;
                return;
            }
            step += static_cast<uint64_t>(gap);
        }
        next_ += step;
    }

    enum Mode { All, None, Skip };
    Rng &rng_;
    uint64_t n_;
    uint64_t next_ = 0;
    double inv_log_q_ = 0.0;
    Mode mode_ = Skip;
};

}  // namespace morvex
