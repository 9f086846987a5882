// args.h: argument normalisation of the bindings: arrays in the kernels' form, scalars, bounds, names.
//
// Every argument is brought into the one form its kernel reads (a C-contiguous, aligned, native-order
// ndarray, or a C number) exactly once, and every message a user sees about an argument is written
// here or in the binding that calls these functions, naming the argument and the offending value.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "errors.h"
#include "numpy_api.h"

namespace morvex {

// An owned reference to an ndarray in the kernels' form.
class Array {
public:
    Array() = default;
    static Array steal(PyObject *o) {
        Array a;
        a.a_ = reinterpret_cast<PyArrayObject *>(o);
        return a;
    }
    Array(Array &&o) noexcept : a_(o.a_) { o.a_ = nullptr; }
    Array &operator=(Array &&o) noexcept {
        std::swap(a_, o.a_);
        return *this;
    }
    Array(const Array &) = delete;
    Array &operator=(const Array &) = delete;
    ~Array() { Py_XDECREF(reinterpret_cast<PyObject *>(a_)); }

    explicit operator bool() const { return a_ != nullptr; }
    PyArrayObject *get() const { return a_; }
    int ndim() const { return PyArray_NDIM(a_); }
    const Py_ssize_t *shape() const { return PyArray_DIMS(a_); }
    Py_ssize_t shape(int d) const { return PyArray_DIM(a_, d); }
    Py_ssize_t size() const { return PyArray_SIZE(a_); }
    int type() const { return PyArray_TYPE(a_); }
    char kind() const { return PyArray_DESCR(a_)->kind; }
    size_t itemsize() const { return static_cast<size_t>(PyArray_ITEMSIZE(a_)); }
    PyArray_Descr *descr() const { return PyArray_DESCR(a_); }
    template <class T = void>
    T *data() const { return static_cast<T *>(PyArray_DATA(a_)); }
    // Hands the reference to the caller.
    nb::object release() {
        PyObject *o = reinterpret_cast<PyObject *>(a_);
        a_ = nullptr;
        return nb::steal(o);
    }

private:
    PyArrayObject *a_ = nullptr;
};

// h as an array of a real numeric dtype (bool, integer or float), keeping its dtype.
Array numeric_array(nb::handle h, const char *name);
// h as a float64 array (any real numeric dtype is converted).
Array float64_array(nb::handle h, const char *name);
// h != 0 as a bool array.
Array truth_array(nb::handle h, const char *name);

// New C-contiguous arrays; the data is uninitialised.
Array new_array(int ndim, const Py_ssize_t *shape, int type);
Array new_array(int ndim, const Py_ssize_t *shape, PyArray_Descr *descr);

// Rows and columns of a 2-D population with at least one row.
struct Matrix {
    int64_t rows, cols;
};
Matrix population_arg(const Array &a, const char *name);
// A column (rows x 1) or flat vector of `rows` values.
void column_arg(const Array &a, const char *name, int64_t rows, const char *rows_of);

// Scalars: Python or NumPy numbers, or 0-d arrays of a real numeric dtype.
double real_arg(nb::handle h, const char *name);
double probability_arg(nb::handle h, const char *name);                     // in [0, 1]
double positive_arg(nb::handle h, const char *name);                        // finite, > 0
double non_negative_arg(nb::handle h, const char *name);                    // finite, >= 0
int64_t int_arg(nb::handle h, const char *name, bool whole_floats = false);  // bool refused
int64_t subpop_arg(nb::handle h, int64_t rows, const char *rows_of);

// FieldDR: 2 x NVAR, finite, lower <= upper (nvar < 0 accepts any column count). With `integer`,
// the bounds become ceil(lower) and floor(upper) and every column must hold an integer.
struct Bounds {
    int64_t nvar = 0;
    std::vector<double> lower, upper;
};
Bounds bounds_arg(const Array &fd, int64_t nvar, bool integer);

// A violation column: finite values >= 0, else a ValueError naming `name` and the first offending row.
void violation_check(const double *v, int64_t rows, const char *name);

// Operators are found by name in a static table, once per call.
template <class Op>
struct Entry {
    const char *name;
    Op op;
};

[[noreturn]] void unknown_name(nb::handle h, const char *param, const char *const *names, size_t count);

template <class Op, size_t N>
Op lookup(nb::handle h, const char *param, const Entry<Op> (&table)[N]) {
    if (PyUnicode_Check(h.ptr())) {
        Py_ssize_t len = 0;
        const char *s = PyUnicode_AsUTF8AndSize(h.ptr(), &len);
        if (!s) throw nb::python_error();
        for (const auto &e : table)
            if (std::strlen(e.name) == static_cast<size_t>(len) && std::memcmp(e.name, s, len) == 0) return e.op;
    }
    const char *names[N];
    for (size_t i = 0; i < N; ++i) names[i] = table[i].name;
    unknown_name(h, param, names, N);
}

}  // namespace morvex
