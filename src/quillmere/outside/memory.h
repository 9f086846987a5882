// outside/memory.h: reuse of large NumPy data blocks while the template runs
#pragma once

#include "module/ref.h"

namespace quillmere {

// Every generation allocates and frees the same few population-sized arrays (merged matrices,
// offspring, selections, columns). The C library serves freed heap blocks again, but it maps the
// largest ones afresh on every allocation and unmaps them on every free (glibc: above its mmap
// threshold, which adapts up to 32 MiB on 64-bit) and gives the free top of its heap back to the system
// once that exceeds twice the threshold, so a large run spends much of its time in page faults and
// zeroing. While a BlockReuse lives, NumPy arrays made in the current context, the caller's
// objective and penalty functions included, take their data from NumPy's default allocator through
// a small cache of the blocks of at least QUILLMERE_BLOCK_REUSE_MIN_KIB released during the run; a
// released block is handed to the next allocation of the same size. The cache is emptied when the
// last run ends.
//
// This works through NumPy's memory-handler interface and only when the context uses NumPy's
// default handler: a handler installed by the user is left in place and nothing is cached. Built
// with QUILLMERE_BLOCK_REUSE off, BlockReuse does nothing.

#ifdef QUILLMERE_BLOCK_REUSE_MIN_KIB

void capture_memory_api(PyObject* ndarray_type);  // initialisation, after `import numpy`

class BlockReuse {
public:
    BlockReuse() noexcept;   // never fails; without the interface it does nothing
    ~BlockReuse();           // restores the previous handler, keeps a pending exception
    BlockReuse(const BlockReuse&) = delete;
    BlockReuse& operator=(const BlockReuse&) = delete;

private:
    PyObject* previous_ = nullptr;  // the handler to restore (own reference), null when inactive
};

#else

inline void capture_memory_api(PyObject*) {}

class BlockReuse {
public:
    BlockReuse() noexcept = default;
    BlockReuse(const BlockReuse&) = delete;
    BlockReuse& operator=(const BlockReuse&) = delete;
};

#endif

}  // namespace quillmere
