// generator.h: the NumPy generator a call draws from, and the key of the call's kernel stream.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>

#include "rng.h"

namespace morvex {

namespace nb = nanobind;

// Strong references to a numpy.random.Generator, its bit generator and that bit generator's lock,
// held by a call from start to end: a generator swapped out or dropped meanwhile stays valid.
struct Source {
    nb::object generator, bit_generator, acquire, release;
    void *bitgen = nullptr;  // the bitgen_t behind the bit generator's capsule
};
using SourceRef = std::shared_ptr<const Source>;

// `rng` itself, or the library generator when rng is None.
SourceRef source_of(nb::handle rng);

// Four draws from the source's bit generator, made while holding its lock, expanded into the call's
// own stream: the same generator state gives the same results, whatever else draws from it.
Rng keyed(const Source &src);

// The library generator, which every operator called without `rng` draws from.
void set_library_generator(nb::handle generator);
nb::object library_generator();

void init_generators();

}  // namespace morvex
