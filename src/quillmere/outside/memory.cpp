// outside/memory.cpp: the block cache behind BlockReuse (see memory.h)
#include "outside/memory.h"

#include <cstdint>
#include <cstring>
#include <mutex>

namespace quillmere {

namespace {

// NumPy's memory-handler interface: the layout of a "mem_handler" capsule (version 1) and three
// slots of its C-API table. Both are part of NumPy's binary interface since 1.22.
struct Allocator {
    void* ctx;
    void* (*malloc)(void* ctx, size_t size);
    void* (*calloc)(void* ctx, size_t nelem, size_t elsize);
    void* (*realloc)(void* ctx, void* ptr, size_t new_size);
    void (*free)(void* ctx, void* ptr, size_t size);
};
struct Handler {
    char name[127];
    uint8_t version;
    Allocator allocator;
};
constexpr const char* kCapsuleName = "mem_handler";
constexpr int kSlotFeatureVersion = 211, kSlotSetHandler = 304, kSlotGetHandler = 305, kSlotDefaultHandler = 306;
constexpr unsigned kApi122 = 0x0000000f;

PyObject* (*set_handler)(PyObject*) = nullptr;
PyObject* (*get_handler)() = nullptr;
PyObject* default_handler = nullptr;  // NumPy's own capsule (borrowed; NumPy keeps it for good)
Allocator base{};                     // NumPy's default allocator, which every block comes from

// Blocks below this size come from the C library's heap without page faults; they pass straight through.
constexpr size_t kMinBlock = size_t{1} << 18;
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

Handler reuse_handler = {"quillmere_block_reuse", 1,
                         {nullptr, reuse_malloc, reuse_calloc, reuse_realloc, reuse_free}};
// Arrays made during a run hold this capsule and may outlive the module: it is never released.
PyObject* reuse_capsule = nullptr;

void** array_api(PyObject* ndarray_type) {
    PyObject* mod = PyImport_ImportModule("numpy._core._multiarray_umath");
    if (mod == nullptr) {
        PyErr_Clear();
        mod = PyImport_ImportModule("numpy.core._multiarray_umath");
    }
    if (mod == nullptr) return nullptr;
    Ref cap = Ref::steal(PyObject_GetAttrString(mod, "_ARRAY_API"));
    Py_DECREF(mod);
    if (!cap || !PyCapsule_CheckExact(cap.get())) return nullptr;
    auto** table = static_cast<void**>(PyCapsule_GetPointer(cap.get(), nullptr));
    // Slot 2 is the array type itself: a cheap proof that this is the table we expect.
    if (table == nullptr || table[2] != static_cast<void*>(ndarray_type)) return nullptr;
    auto feature_version = reinterpret_cast<unsigned (*)()>(table[kSlotFeatureVersion]);
    if (feature_version() < kApi122) return nullptr;
    return table;
}

}  // namespace

void capture_memory_api(PyObject* ndarray_type) {
    if (reuse_capsule != nullptr || ndarray_type == nullptr) return;
    void** table = array_api(ndarray_type);
    PyObject* dflt = table ? *static_cast<PyObject**>(table[kSlotDefaultHandler]) : nullptr;
    auto* h = dflt && PyCapsule_IsValid(dflt, kCapsuleName)
                  ? static_cast<Handler*>(PyCapsule_GetPointer(dflt, kCapsuleName))
                  : nullptr;
    if (h == nullptr || h->version < 1 || !h->allocator.malloc || !h->allocator.calloc || !h->allocator.realloc ||
        !h->allocator.free) {
        PyErr_Clear();
        return;  // not an interface we know: arrays are allocated as usual
    }
    PyObject* capsule = PyCapsule_New(&reuse_handler, kCapsuleName, nullptr);
    if (capsule == nullptr) {
        PyErr_Clear();
        return;
    }
    base = h->allocator;
    default_handler = dflt;
    set_handler = reinterpret_cast<PyObject* (*)(PyObject*)>(table[kSlotSetHandler]);
    get_handler = reinterpret_cast<PyObject* (*)()>(table[kSlotGetHandler]);
    reuse_capsule = capsule;
}

BlockReuse::BlockReuse() noexcept {
    if (reuse_capsule == nullptr) return;
    Ref current = Ref::steal(get_handler());
    if (!current || current.get() != default_handler) {
        PyErr_Clear();
        return;  // someone else's handler, or already ours in an enclosing run
    }
    previous_ = set_handler(reuse_capsule);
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
    PyObject* ours = set_handler(previous_);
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
