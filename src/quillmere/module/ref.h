// module/ref.h: Ref, the move-only owning handle for one PyObject* reference
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace quillmere {

// Owns exactly one reference (or none).  Every early return of the body releases what the handle
// holds, so error paths need no cleanup ladders.
class Ref {
public:
    Ref() noexcept = default;
    ~Ref() { Py_XDECREF(p_); }

    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            PyObject* old = p_;
            p_ = other.p_;
            other.p_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }

    // Takes over a new reference (a null pointer gives an empty handle).
    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    // Adds a reference of its own to a borrowed pointer.
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }

    PyObject* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

    // Hands the reference out; the handle becomes empty.
    PyObject* release() noexcept {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    void reset() noexcept {
        PyObject* old = p_;
        p_ = nullptr;
        Py_XDECREF(old);
    }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// Takes the pending exception (if any) out of the thread state until restore() puts it back, so that
// clean-up work that may itself fail or clear errors runs with no exception set.
struct SavedError {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* exc = PyErr_GetRaisedException();
    void restore() { PyErr_SetRaisedException(exc); }
#else
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    SavedError() { PyErr_Fetch(&type, &value, &tb); }
    void restore() { PyErr_Restore(type, value, tb); }
#endif
};

#if defined(__GNUC__) || defined(__clang__)
#define QM_NOINLINE __attribute__((noinline, cold))
#else
#define QM_NOINLINE
#endif

}  // namespace quillmere
