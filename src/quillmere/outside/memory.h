// outside/memory.h: reuse of large NumPy data blocks while the template runs
#pragma once

#include "module/ref.h"

namespace quillmere {

// Every generation allocates and frees the same few population-sized arrays (merged matrices,
// offspring, selections, columns). Above a few hundred kilobytes the C library hands such blocks
// back to the system on every free and maps fresh pages on the next allocation, so a large run
// spends much of its time in page faults and zeroing. While a BlockReuse lives, NumPy arrays made in
// the current context take their data from NumPy's own allocator through a small cache of the large
// blocks released during the run; a released block is handed to the next allocation of the same
// size. The cache is emptied when the last run ends.
//
// This works through NumPy's public memory-handler interface and only when the context uses NumPy's
// default handler: a handler installed by the user is left in place and nothing is cached.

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

}  // namespace quillmere
