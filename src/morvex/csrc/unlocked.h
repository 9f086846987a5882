// unlocked.h: running a kernel without the interpreter lock when its input is large.
#pragma once

#include <Python.h>

#include <cstdint>

namespace morvex {

// Kernels on at least this many elements run without the interpreter lock, so that threads calling
// operators with generators of their own work in parallel; below it the lock's hand-over costs more
// than the work.
constexpr int64_t kReleaseFrom = 10000;

class Unlocked {
public:
    explicit Unlocked(int64_t elements) : state_(elements >= kReleaseFrom ? PyEval_SaveThread() : nullptr) {}
    ~Unlocked() {
        if (state_) PyEval_RestoreThread(state_);
    }
    Unlocked(const Unlocked &) = delete;
    Unlocked &operator=(const Unlocked &) = delete;

private:
    PyThreadState *state_;
};

}  // namespace morvex
