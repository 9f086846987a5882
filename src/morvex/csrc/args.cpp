// args.cpp: argument normalisation of the bindings (see args.h).
#include "args.h"

#include <cmath>

namespace morvex {

namespace {

// Turns Python arguments into checked C++ values or raises an error naming the argument. Array
// arguments are first brought to the layout described by these flags: an exact ndarray,
// C-contiguous, aligned and in native byte order, so loops can walk a plain pointer. Shape and
// value checks then run on the converted array, while scalars take their own path through the
// `*_arg` functions. `in_kernel_form` tests for the same layout and must change together with
// these flags, or the fast paths would let through arrays the slow path converts.
constexpr int kKernelForm = NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_NOTSWAPPED | NPY_ARRAY_ENSUREARRAY;

bool real_numeric_kind(char k) { return k == 'b' || k == 'i' || k == 'u' || k == 'f'; }

bool in_kernel_form(PyObject *o) {
    // The exact check turns away ndarray subclasses, matching `NPY_ARRAY_ENSUREARRAY`; they go
    // through conversion and come out as base arrays.
    if (!PyArray_CheckExact(o)) return false;
    PyArrayObject *a = reinterpret_cast<PyArrayObject *>(o);
    return PyArray_IS_C_CONTIGUOUS(a) && PyArray_ISALIGNED(a) && PyArray_ISNOTSWAPPED(a);
}

std::string dtype_text(PyArray_Descr *d) { return nb::str(nb::handle(reinterpret_cast<PyObject *>(d))).c_str(); }

// The conversion's own ValueError or TypeError becomes ours, naming the argument; other errors
// (MemoryError, KeyboardInterrupt, an exception from a user's __array__) pass unchanged.
[[noreturn]] NB_NOINLINE void not_an_array(nb::handle h, const char *name) {
    // Needs a Python error to be pending, as it is right after a failed NumPy call.
    if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError))
        throw nb::python_error();
    // Constructing `python_error` takes the pending error out of the interpreter, which leaves
    // room for the new one and keeps the cause's text for the message.
    nb::python_error cause;
    value_error("%s must be a rectangular numeric array, got %s: %s", name, describe(h).c_str(),
                nb::str(cause.value()).c_str());
}

[[noreturn]] NB_NOINLINE void not_numeric(PyArrayObject *a, const char *name) {
    type_error("%s must have a real numeric dtype (bool, integer or float), got dtype %s", name,
               dtype_text(PyArray_DESCR(a)).c_str());
}

// Lets NumPy choose the dtype and checks its kind before any cast. The order matters because
// `cast` forces conversions: a complex array would silently lose its imaginary part there, and
// strings would be parsed as numbers.
Array any_array(nb::handle h, const char *name) {
    PyObject *o = PyArray_FromAny(h.ptr(), nullptr, 0, 0, 0, nullptr);
    if (!o) not_an_array(h, name);
    Array a = Array::steal(o);
    if (!real_numeric_kind(a.kind())) not_numeric(a.get(), name);
    return a;
}

Array cast(Array a, int type) {
    // `NPY_ARRAY_FORCECAST` allows lossy casts, such as int64 to double, where 9007199254740993
    // becomes 9007199254740992. The descriptor is a new reference that `PyArray_FromAny` steals,
    // so nothing is released here.
    PyObject *o = PyArray_FromAny(reinterpret_cast<PyObject *>(a.get()), PyArray_DescrFromType(type), 0, 0,
                                  kKernelForm | NPY_ARRAY_FORCECAST, nullptr);
    if (!o) throw nb::python_error();
    return Array::steal(o);
}

}  // namespace

Array numeric_array(nb::handle h, const char *name) {
    PyObject *o = h.ptr();
    // An array already in form is returned as a new reference to the same object, so the result
    // can share memory with the caller's array and must not be written to as if it were a copy.
    if (in_kernel_form(o) && real_numeric_kind(PyArray_DESCR(reinterpret_cast<PyArrayObject *>(o))->kind))
        return Array::steal(nb::handle(o).inc_ref().ptr());
    Array a = any_array(h, name);
    if (in_kernel_form(reinterpret_cast<PyObject *>(a.get()))) return a;
    // The dtype is kept and just the layout changes. `PyArray_CheckFromAny` is used because
    // `PyArray_FromAny` does not act on the byte-order flag; `cast` can do without it since it
    // names a native dtype.
    PyObject *c = PyArray_CheckFromAny(reinterpret_cast<PyObject *>(a.get()), nullptr, 0, 0, kKernelForm, nullptr);
    if (!c) throw nb::python_error();
    return Array::steal(c);
}

Array float64_array(nb::handle h, const char *name) {
    PyObject *o = h.ptr();
    if (in_kernel_form(o) && PyArray_TYPE(reinterpret_cast<PyArrayObject *>(o)) == NPY_DOUBLE)
        return Array::steal(nb::handle(o).inc_ref().ptr());
    return cast(any_array(h, name), NPY_DOUBLE);
}

Array truth_array(nb::handle h, const char *name) {
    PyObject *o = h.ptr();
    if (in_kernel_form(o) && PyArray_TYPE(reinterpret_cast<PyArrayObject *>(o)) == NPY_BOOL)
        return Array::steal(nb::handle(o).inc_ref().ptr());
    // The cast to bool is exactly `!= 0`, NaN included (NaN is not 0).
    return cast(any_array(h, name), NPY_BOOL);
}

// The elements are uninitialised, so the caller has to fill them all before the array reaches
// Python.
Array new_array(int ndim, const Py_ssize_t *shape, int type) {
    PyObject *o = PyArray_SimpleNew(ndim, const_cast<Py_ssize_t *>(shape), type);
    if (!o) throw nb::python_error();
    return Array::steal(o);
}

Array new_array(int ndim, const Py_ssize_t *shape, PyArray_Descr *descr) {
    Py_INCREF(descr);  // stolen by the constructor
    PyObject *o = PyArray_NewFromDescr(&PyArray_Type, descr, ndim, const_cast<Py_ssize_t *>(shape), nullptr, nullptr,
                                       0, nullptr);
    if (!o) throw nb::python_error();
    return Array::steal(o);
}

// A matrix with zero columns passes; zero rows do not.
Matrix population_arg(const Array &a, const char *name) {
    if (a.ndim() != 2)
        value_error("%s must be a 2-D array (one row per individual), got shape %s", name,
                    shape_text(a.ndim(), a.shape()).c_str());
    if (a.shape(0) == 0)
        value_error("%s must have at least one row, got shape %s", name, shape_text(a.ndim(), a.shape()).c_str());
    return {a.shape(0), a.shape(1)};
}

void column_arg(const Array &a, const char *name, int64_t rows, const char *rows_of) {
    // Both (5,) and (5, 1) are accepted for five rows, and their data is laid out identically. A
    // (1, 5) row is refused rather than transposed.
    if (!(a.ndim() == 1 || (a.ndim() == 2 && a.shape(1) == 1)))
        value_error("%s must be a column (rows x 1), got shape %s", name, shape_text(a.ndim(), a.shape()).c_str());
    if (a.shape(0) != rows)
        value_error("%s has %lld rows, expected %lld (the rows of %s)", name, (long long) a.shape(0),
                    (long long) rows, rows_of);
}

void violation_check(const double *v, int64_t rows, const char *name) {
    bool ok = true;
    // The first pass has no early exit, which keeps the usual valid case a simple loop; the second
    // runs after a failure to find the first bad row. NaN fails `>= 0.0`, so it is caught too.
    for (int64_t i = 0; i < rows; ++i) ok &= v[i] >= 0.0 && v[i] < INFINITY;
    if (ok) return;
    for (int64_t i = 0; i < rows; ++i)
        if (!(v[i] >= 0.0 && v[i] < INFINITY))
            value_error("%s must hold finite violations >= 0, got %s in row %lld", name, num(v[i]).c_str(),
                        (long long) i);
}

// ---- scalars

namespace {

bool numpy_real_scalar(PyObject *o) {
    if (PyArray_IsScalar(o, Integer) || PyArray_IsScalar(o, Floating) || PyArray_IsScalar(o, Bool)) return true;
    if (PyArray_Check(o)) {
        PyArrayObject *a = reinterpret_cast<PyArrayObject *>(o);
        // Among arrays, just the 0-d ones count as scalars; a one-element array of shape (1,) is
        // refused.
        return PyArray_NDIM(a) == 0 && real_numeric_kind(PyArray_DESCR(a)->kind);
    }
    return false;
}

bool numpy_integer_scalar(PyObject *o) {
    if (PyArray_IsScalar(o, Integer)) return true;
    if (PyArray_Check(o)) {
        PyArrayObject *a = reinterpret_cast<PyArrayObject *>(o);
        // Kind 'b' is left out, so NumPy booleans are not taken for integers.
        const char k = PyArray_DESCR(a)->kind;
        return PyArray_NDIM(a) == 0 && (k == 'i' || k == 'u');
    }
    return false;
}

int64_t exact_int(PyObject *o, nb::handle h, const char *name) {
    int overflow = 0;
    // On overflow the call returns -1 and sets the flag without raising, while a real error
    // returns -1 with an exception pending. Hence both tests, since -1 is also a valid value.
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow) value_error("%s is too large, got %s", name, nb::repr(h).c_str());
    return v;
}

}  // namespace

double real_arg(nb::handle h, const char *name) {
    PyObject *o = h.ptr();
    // NaN and infinities pass here; range checks belong to the callers. A Python bool is a
    // `PyLong`, so True gives 1.0 below.
    if (PyFloat_Check(o)) return PyFloat_AS_DOUBLE(o);
    if (PyLong_Check(o) || numpy_real_scalar(o)) {
        const double v = PyLong_Check(o) ? PyLong_AsDouble(o) : PyFloat_AsDouble(o);
        if (v == -1.0 && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
            // An int beyond double range, such as 10**400, raises OverflowError, which is cleared
            // before the error naming the argument replaces it.
            PyErr_Clear();
            value_error("%s is too large, got %s", name, describe(h).c_str());
        }
        return v;
    }
    type_error("%s must be a real number, got %s", name, describe(h).c_str());
}

double probability_arg(nb::handle h, const char *name) {
    const double p = real_arg(h, name);
    // Written as a negated range so that NaN, which fails each comparison, is rejected.
    if (!(p >= 0.0 && p <= 1.0)) value_error("%s must be in [0, 1], got %s", name, num(p).c_str());
    return p;
}

double positive_arg(nb::handle h, const char *name) {
    const double v = real_arg(h, name);
    if (!(v > 0.0 && std::isfinite(v))) value_error("%s must be a finite number above 0, got %s", name, num(v).c_str());
    return v;
}

double non_negative_arg(nb::handle h, const char *name) {
    const double v = real_arg(h, name);
    if (!(v >= 0.0 && std::isfinite(v)))
        value_error("%s must be a finite number of at least 0, got %s", name, num(v).c_str());
    return v;
}

int64_t int_arg(nb::handle h, const char *name, bool whole_floats) {
    PyObject *o = h.ptr();
    // Python's bool is a subclass of int and has to be excluded explicitly.
    if (PyLong_Check(o) && !PyBool_Check(o)) return exact_int(o, h, name);
    if (numpy_integer_scalar(o)) {
        nb::object i = nb::steal(PyNumber_Index(o));
        if (!i) throw nb::python_error();
        return exact_int(i.ptr(), h, name);
    }
    if (whole_floats && (PyFloat_Check(o) || PyArray_IsScalar(o, Floating))) {
        const double v = PyFloat_AsDouble(o);
        if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
        // With `whole_floats`, 5.0 gives 5 while 5.5 falls through to the type error. The 9.2e18
        // limit lies just under 2^63, so the cast cannot overflow; it also stops infinity, which
        // equals its own floor.
        if (std::floor(v) == v && std::fabs(v) < 9.2e18) return static_cast<int64_t>(v);
    }
    type_error("%s must be an integer, got %s", name, describe(h).c_str());
}

int64_t subpop_arg(nb::handle h, int64_t rows, const char *rows_of) {
    const int64_t s = int_arg(h, "SUBPOP", true);
    if (s < 1 || s > rows)
        value_error("SUBPOP must be between 1 and the %lld rows of %s, got %lld", (long long) rows, rows_of,
                    (long long) s);
    return s;
}

// ---- bounds

Bounds bounds_arg(const Array &fd, int64_t nvar, bool integer) {
    if (fd.ndim() != 2 || fd.shape(0) != 2)
        value_error("FieldDR must be a 2 x NVAR array (lower bounds, upper bounds), got shape %s",
                    shape_text(fd.ndim(), fd.shape()).c_str());
    const int64_t n = fd.shape(1);
    // A negative `nvar` means there is no column count to compare with.
    if (nvar >= 0 && n != nvar)
        value_error("FieldDR has %lld columns, expected %lld (the columns of Chrom)", (long long) n, (long long) nvar);
    if (n == 0) value_error("FieldDR must have at least one column, got shape (2, 0)");
    Bounds b;
    b.nvar = n;
    // `fd` must already be contiguous float64, as `float64_array` returns it: the n lower bounds
    // come first, directly followed by the n upper ones.
    const double *v = fd.data<const double>();
    b.lower.assign(v, v + n);
    b.upper.assign(v + n, v + 2 * n);
    for (int64_t j = 0; j < n; ++j) {
        const double lo = b.lower[j], hi = b.upper[j];
        // Tested before the order of the bounds, because `lo > hi` is false for NaN. Equal bounds
        // are allowed and leave a single value.
        if (!std::isfinite(lo) || !std::isfinite(hi))
            value_error("FieldDR must hold finite bounds, got [%s, %s] in column %lld", num(lo).c_str(),
                        num(hi).c_str(), (long long) j);
        if (lo > hi)
            value_error("FieldDR lower bound above upper bound in column %lld: %s > %s", (long long) j,
                        num(lo).c_str(), num(hi).c_str());
        if (integer) {
            // Rounds inwards: [0.2, 2.7] becomes [1, 2], whereas [0.2, 0.8] gives 1 > 0 and is
            // refused.
            const double ilo = std::ceil(lo), ihi = std::floor(hi);
            if (ilo > ihi)
                value_error("FieldDR column %lld holds no integer: [%s, %s]", (long long) j, num(lo).c_str(),
                            num(hi).c_str());
            b.lower[j] = ilo;
            b.upper[j] = ihi;
        }
    }
    return b;
}

// ---- operator names

void unknown_name(nb::handle h, const char *param, const char *const *names, size_t count) {
    // Does no lookup itself; the caller has already failed to match the name. A non-string gets a
    // type error, a string a value error listing the choices.
    if (!PyUnicode_Check(h.ptr()))
        type_error("%s must be a str naming an operator, got %s", param, describe(h).c_str());
    std::string valid;
    for (size_t i = 0; i < count; ++i) valid += std::string(i ? ", '" : "'") + names[i] + "'";
    value_error("%s %s is not a known operator; valid names are %s", param, nb::repr(h).c_str(), valid.c_str());
}

}  // namespace morvex
