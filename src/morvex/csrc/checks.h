// checks.h: argument checks of the bindings; every message names the parameter and the offending value.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kernels.h"

namespace morvex {

namespace nb = nanobind;

// A C-contiguous numpy.ndarray of a native numeric dtype, read from the array object itself (or
// through the buffer protocol); much cheaper per call than a general array conversion. Ranks and shapes are checked by the functions
// below, so that a wrong shape is a ValueError that names the argument.
class Array {
public:
    Array() = default;
    Array(const Array &) = delete;
    Array &operator=(const Array &) = delete;
    ~Array() {
        if (held_) PyBuffer_Release(&view_);
    }

    // False (no Python error set) when h is not such an array.
    bool get(nb::handle h, bool writable = false);

    char kind() const { return kind_; }  // 'f' float, 'i' signed, 'u' unsigned, 'b' bool
    size_t itemsize() const { return static_cast<size_t>(itemsize_); }
    size_t ndim() const { return static_cast<size_t>(ndim_); }
    const int64_t *shape_ptr() const { return shape_; }
    int64_t shape(size_t d) const { return shape_ptr()[d]; }
    bool valid() const { return buf_ != nullptr; }
    template <class T = void>
    T *data() const { return static_cast<T *>(buf_); }
    bool is_f64() const { return kind_ == 'f' && itemsize_ == 8; }
    bool is_i64() const { return kind_ == 'i' && itemsize_ == 8; }
    nb::handle object() const { return obj_; }
    nb::object dtype() const;  // the array's dtype object

private:
    // A few words set on every call; the buffer request (view_, left uninitialised) is the rare path.
    // Value-initialising a whole Py_buffer per array costs more than reading the array's fields.
    void *buf_ = nullptr;
    PyObject *obj_ = nullptr;
    const int64_t *shape_ = nullptr;
    PyObject *descr_ = nullptr;  // borrowed from the array
    Py_ssize_t itemsize_ = 0;
    int ndim_ = 0;
    char kind_ = 0;
    bool held_ = false;
    Py_buffer view_;
};

static_assert(sizeof(Py_ssize_t) == sizeof(int64_t), "64-bit platform expected");

// numpy.empty(shape, dtype) as a new C-contiguous array, with its writable buffer in `out`.
nb::object new_array(size_t ndim, const size_t *shape, nb::handle dtype, Array &out);
nb::handle float64_dtype();
nb::handle int64_dtype();
void init_arrays();

[[noreturn]] void value_error(const char *fmt, ...);
[[noreturn]] void type_error(const char *fmt, ...);

// Shortest text that reads back as v (the way Python prints floats).
std::string num(double v);
std::string shape_text(size_t ndim, const int64_t *shape);

// Scalars. The fast path takes Python int and float only; anything else raises TypeError and the
// Python layer retries with normalised arguments.
double real_arg(nb::handle h, const char *name);
double probability_arg(nb::handle h, const char *name);
int64_t int_arg(nb::handle h, const char *name);

struct Matrix {
    int64_t rows, cols;
};

template <class Array>
Matrix matrix_arg(const Array &a, const char *name) {
    if (a.ndim() != 2)
        value_error("%s must be a 2-D array (one row per individual), got shape %s", name,
                    shape_text(a.ndim(), a.shape_ptr()).c_str());
    return {a.shape_ptr()[0], a.shape_ptr()[1]};
}

// A column (rows x 1) or flat vector of `rows` values.
template <class Array>
void column_arg(const Array &a, const char *name, int64_t rows, const char *rows_of) {
    const int64_t *s = a.shape_ptr();
    if (!(a.ndim() == 1 || (a.ndim() == 2 && s[1] == 1)))
        value_error("%s must be a column (rows x 1), got shape %s", name, shape_text(a.ndim(), s).c_str());
    if (s[0] != rows)
        value_error("%s has %lld rows, expected %lld (the rows of %s)", name, (long long) s[0],
                    (long long) rows, rows_of);
}

int64_t subpop_arg(nb::handle h, int64_t rows, const char *rows_of);

// FieldDR: 2 x NVAR, finite, lower <= upper. nvar < 0 accepts any column count.
// With integer set, the bounds become ceil(lower) and floor(upper) and each column must hold an integer.
struct Bounds {
    explicit Bounds(const Array &fd) : nvar(fd.ndim() == 2 ? fd.shape(1) : 0), lower(nvar), upper(nvar) {}
    int64_t nvar;
    Scratch<double> lower, upper;
};
void bounds_arg(const Array &fd, int64_t nvar, bool integer, Bounds &b);  // fd: float64

// The generator the kernels key their streams from: set by the Python layer whenever the library-wide
// generator changes (the generator object, its bit generator's capsule and lock).
void use_rng(nb::handle generator, nb::handle capsule, nb::handle lock);
class Rng;
// A fresh kernel stream: four draws from the current bit generator, made while holding its lock.
Rng keyed_rng();

}  // namespace morvex
