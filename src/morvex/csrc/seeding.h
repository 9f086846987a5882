// seeding.h: the first draws of NumPy's default generator for an integer seed, without building it.
#pragma once

#include <cstdint>

namespace morvex {

// The first four 64-bit outputs of numpy.random.default_rng(seed) (a PCG64 keyed by SeedSequence(seed),
// O'Neill 2014 and NumPy's SeedSequence): what four draws from that generator's bit generator give.
void default_rng_draws(uint64_t seed, uint64_t (&out)[4]);

}  // namespace morvex
