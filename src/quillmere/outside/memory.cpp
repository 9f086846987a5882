// outside/memory.cpp: the block cache behind BlockReuse (see memory.h)
#include "outside/memory.h"

#ifdef QUILLMERE_BLOCK_REUSE_MIN_KIB

#include <cstring>
#include <mutex>

// This file alone uses NumPy's C interface: its table stays private to it.
#include <numpy/arrayobject.h>

namespace quillmere {

namespace {

constexpr const char* kCapsuleName = "mem_handler";  // the name NumPy gives every handler capsule

PyObject* default_handler = nullptr;  // NumPy's own capsule (borrowed; NumPy keeps it for good)
PyDataMemAllocator base{};            // NumPy's default allocator, which every block comes from

// Smaller blocks the C library already serves again without mapping fresh pages: they pass straight through.
constexpr size_t kMinBlock = size_t{QUILLMERE_BLOCK_REUSE_MIN_KIB} << 10;
constexpr int kSlots = 16;
constexpr size_t kMaxCached = size_t{1} << 30;

struct Block {
    void* ptr;
    size_t size;
};

// Oldest first. Allocation and release of array data may happen on any thread.
struct Cache {
    std::mutex lock;
    int active = 0;  // runs in progress
    Block blocks[kSlots];
    int count = 0;
    size_t bytes = 0;
} cache;

// NumPy frees a block with the size it was allocated (or last reallocated) with, and its own
// default allocator relies on that for its cache of small blocks; the blocks kept here are found by
// that size too, so a block handed out is always at least as large as requested.
void* reuse_malloc(void*, size_t size) {
    if (size >= kMinBlock) {
        std::lock_guard<std::mutex> hold(cache.lock);
        for (int k = cache.count - 1; k >= 0; --k) {
            if (cache.blocks[k].size != size) continue;
            void* p = cache.blocks[k].ptr;
            std::memmove(cache.blocks + k, cache.blocks + k + 1, sizeof(Block) * static_cast<size_t>(cache.count - k - 1));
            --cache.count;
            cache.bytes -= size;
            return p;
        }
    }
    return base.malloc(base.ctx, size);
}

void* reuse_calloc(void*, size_t nelem, size_t elsize) { return base.calloc(base.ctx, nelem, elsize); }

void* reuse_realloc(void*, void* ptr, size_t new_size) { return base.realloc(base.ctx, ptr, new_size); }

void reuse_free(void*, void* ptr, size_t size) {
    if (ptr != nullptr && size >= kMinBlock && size <= kMaxCached) {
        Block evicted[kSlots];
        int n_evicted = 0;
        bool kept = false;
        {
            std::lock_guard<std::mutex> hold(cache.lock);
            if (cache.active > 0) {
                // Make room by dropping the oldest blocks: the pattern of one generation repeats in
                // the next, so the newest releases are the ones about to be asked for again.
                int drop = 0;
                size_t bytes = cache.bytes;
                while (drop < cache.count && (cache.count - drop == kSlots || bytes + size > kMaxCached)) {
                    bytes -= cache.blocks[drop].size;
                    evicted[n_evicted++] = cache.blocks[drop++];
                }
                std::memmove(cache.blocks, cache.blocks + drop, sizeof(Block) * static_cast<size_t>(cache.count - drop));
                cache.count -= drop;
                cache.blocks[cache.count++] = {ptr, size};
                cache.bytes = bytes + size;
                kept = true;
            }
        }
        for (int k = 0; k < n_evicted; ++k) base.free(base.ctx, evicted[k].ptr, evicted[k].size);
        if (kept) return;
    }
    base.free(base.ctx, ptr, size);
}

PyDataMem_Handler reuse_handler = {"quillmere_block_reuse", 1,
                                   {nullptr, reuse_malloc, reuse_calloc, reuse_realloc, reuse_free}};
// Arrays made during a run hold this capsule and may outlive the module: it is never released.
PyObject* reuse_capsule = nullptr;

}  // namespace

void capture_memory_api(PyObject* ndarray_type) {
    if (reuse_capsule != nullptr || ndarray_type == nullptr) return;
    // NumPy is already imported, so this only fetches its C interface; without one, arrays are allocated as usual.
    if (_import_array() < 0) {
        PyErr_Clear();
        return;
    }
    // The interface must belong to the NumPy that the template drives.
    if (reinterpret_cast<PyObject*>(&PyArray_Type) != ndarray_type) return;
    PyObject* dflt = PyDataMem_DefaultHandler;
    auto* h = dflt && PyCapsule_IsValid(dflt, kCapsuleName)
                  ? static_cast<PyDataMem_Handler*>(PyCapsule_GetPointer(dflt, kCapsuleName))
                  : nullptr;
    if (h == nullptr || h->version < 1 || !h->allocator.malloc || !h->allocator.calloc || !h->allocator.realloc ||
        !h->allocator.free) {
        PyErr_Clear();
        return;
    }
    PyObject* capsule = PyCapsule_New(&reuse_handler, kCapsuleName, nullptr);
    if (capsule == nullptr) {
        PyErr_Clear();
        return;
    }
    base = h->allocator;
    default_handler = dflt;
    reuse_capsule = capsule;
}

BlockReuse::BlockReuse() noexcept {
    if (reuse_capsule == nullptr) return;
    Ref current = Ref::steal(PyDataMem_GetHandler());
    if (!current || current.get() != default_handler) {
        PyErr_Clear();
        return;  // someone else's handler, or already ours in an enclosing run
    }
    previous_ = PyDataMem_SetHandler(reuse_capsule);
    if (previous_ == nullptr) {
        PyErr_Clear();
        return;
    }
    std::lock_guard<std::mutex> hold(cache.lock);
    ++cache.active;
}

BlockReuse::~BlockReuse() {
    if (previous_ == nullptr) return;
    SavedError pending;
    PyObject* ours = PyDataMem_SetHandler(previous_);
    if (ours == nullptr) PyErr_Clear();
    Py_XDECREF(ours);
    Py_DECREF(previous_);
    pending.restore();

    Block flushed[kSlots];
    int n = 0;
    {
        std::lock_guard<std::mutex> hold(cache.lock);
        if (--cache.active == 0) {
            n = cache.count;
            std::memcpy(flushed, cache.blocks, sizeof(Block) * static_cast<size_t>(n));
            cache.count = 0;
            cache.bytes = 0;
        }
    }
    for (int k = 0; k < n; ++k) base.free(base.ctx, flushed[k].ptr, flushed[k].size);
}

}  // namespace quillmere

#endif
