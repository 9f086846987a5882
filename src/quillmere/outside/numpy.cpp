// outside/numpy.cpp: direct paths for NumPy's own functions on plain ndarrays (see numpy.h)
#include "outside/numpy.h"

#include <cmath>

#include "outside/memory.h"

namespace quillmere {

namespace {

bool is_ndarray(PyObject* a) {
    return g.numpy.ndarray != nullptr && Py_TYPE(a) == g.numpy.ndarray;
}

// ndim of a plain ndarray, -1 on error.
long ndim_of(PyObject* a) {
    Ref n = Ref::steal(PyObject_GetAttr(a, g.names.ndim));
    if (!n) return -1;
    return PyLong_AsLong(n.get());
}

// The element of a one-element ndarray when it is a Python float (float64, float32, float16 or
// object arrays holding floats; the comparisons below then promote to double exactly as NumPy
// does): 1 and the value in *v, 0 for anything else, -1 on error.
int float_single(PyObject* a, double* v) {
    if (!is_ndarray(a)) return 0;
    PyObject* argv[1] = {a};
    Ref item = Ref::steal(PyObject_VectorcallMethod(g.names.item, argv, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!item) {
        // more or fewer than one element: NumPy's own operators decide (and raise)
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) return -1;
        PyErr_Clear();
        return 0;
    }
    if (!PyFloat_CheckExact(item.get())) return 0;
    *v = PyFloat_AS_DOUBLE(item.get());
    return 1;
}

PyObject* take(PyObject* numpy, PyObject* name) {
    PyObject* v = PyObject_GetAttr(numpy, name);
    if (v == nullptr) PyErr_Clear();
    return v;
}

}  // namespace

bool is_plain_ndarray(PyObject* a) { return is_ndarray(a); }

void capture_numpy(PyObject* numpy) {
    auto& n = g.numpy;
    Py_CLEAR(n.vstack);
    Py_CLEAR(n.ones);
    Py_CLEAR(n.argmax);
    Py_CLEAR(n.sum);
    Py_CLEAR(n.where);
    Py_CLEAR(n.isnan);
    Py_CLEAR(n.concatenate);
    Py_CLEAR(n.empty);
    Py_CLEAR(n.add_reduce);
    Py_CLEAR(n.ndarray);
    Py_CLEAR(n.float64);
    Py_CLEAR(n.float64_dtype);
    PyObject* ndarray = take(numpy, g.names.ndarray);
    PyObject* float64 = take(numpy, g.names.float64);
    PyObject* add = take(numpy, g.names.add);
    if (ndarray == nullptr || !PyType_Check(ndarray) || float64 == nullptr || !PyType_Check(float64) ||
        add == nullptr) {
        Py_XDECREF(ndarray);
        Py_XDECREF(float64);
        Py_XDECREF(add);
        return;  // not NumPy as we know it: every call goes the ordinary way
    }
    n.ndarray = reinterpret_cast<PyTypeObject*>(ndarray);
    capture_memory_api(ndarray);
    n.float64 = reinterpret_cast<PyTypeObject*>(float64);
    n.add_reduce = take(add, g.names.reduce);
    Py_DECREF(add);
    n.concatenate = take(numpy, g.names.concatenate);
    n.empty = take(numpy, g.names.empty);
    if (n.concatenate != nullptr) n.vstack = take(numpy, g.names.vstack);
    if (n.empty != nullptr) n.ones = take(numpy, g.names.ones);
    n.argmax = take(numpy, g.names.argmax);
    if (PyObject* dtype = take(numpy, g.names.dtype)) {
        n.float64_dtype = PyObject_CallOneArg(dtype, float64);
        if (n.float64_dtype == nullptr) PyErr_Clear();
        Py_DECREF(dtype);
    }
    if (n.add_reduce != nullptr) n.sum = take(numpy, g.names.sum);
    n.where = take(numpy, g.names.where);
    n.isnan = take(numpy, g.names.isnan);
}

Ref np_vstack(PyObject* callee, PyObject* top, PyObject* bottom) {
    Ref pair = Ref::steal(PyList_New(2));
    if (!pair) return Ref();
    Py_INCREF(top);
    PyList_SET_ITEM(pair.get(), 0, top);
    Py_INCREF(bottom);
    PyList_SET_ITEM(pair.get(), 1, bottom);
    // vstack is concatenate along axis 0 after atleast_2d, which leaves 2-D arrays alone
    if (callee == g.numpy.vstack && callee != nullptr && is_ndarray(top) && is_ndarray(bottom)) {
        long nt = ndim_of(top);
        if (nt < 0) return Ref();
        long nb = ndim_of(bottom);
        if (nb < 0) return Ref();
        if (nt == 2 && nb == 2) return call(g.numpy.concatenate, pair.get());
    }
    return call(callee, pair.get());
}

Ref np_ones(PyObject* callee, PyObject* dims) {
    // ones is empty followed by filling with 1
    if (callee == g.numpy.ones && callee != nullptr) {
        Ref a = call(g.numpy.empty, dims);
        if (!a) return Ref();
        PyObject* argv[2] = {a.get(), g.i1};
        Ref r = Ref::steal(PyObject_VectorcallMethod(g.names.fill, argv, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                     nullptr));
        if (!r) return Ref();
        return a;
    }
    return call(callee, dims);
}

Ref np_argmax(PyObject* callee, PyObject* a) {
    // argmax of an ndarray is its method
    if (callee == g.numpy.argmax && callee != nullptr && is_ndarray(a)) {
        PyObject* argv[1] = {a};
        return Ref::steal(PyObject_VectorcallMethod(g.names.argmax, argv, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                    nullptr));
    }
    return call(callee, a);
}

Ref np_sum(PyObject* callee, PyObject* a) {
    // sum of an ndarray is add.reduce over all axes
    if (callee == g.numpy.sum && callee != nullptr && is_ndarray(a)) return call(g.numpy.add_reduce, a, Py_None);
    return call(callee, a);
}

Ref np_where(PyObject* callee, PyObject* cond, bool* direct) {
    if (direct != nullptr) *direct = false;
    // where with a single ndarray argument is its nonzero()
    if (callee == g.numpy.where && callee != nullptr && is_ndarray(cond)) {
        PyObject* argv[1] = {cond};
        Ref r = Ref::steal(PyObject_VectorcallMethod(g.names.nonzero, argv, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                     nullptr));
        if (r && direct != nullptr) *direct = PyTuple_CheckExact(r.get());
        return r;
    }
    return call(callee, cond);
}

Ref gather_rows(PyObject* a, PyObject* rows, bool rows_direct) {
    // rows is a 1-D intp array: integer-array subscripting along axis 0 and take() select the same
    // rows, raise the same IndexError for a row out of range, and both return a new C-ordered array
    if (rows_direct && is_ndarray(a) && is_ndarray(rows)) {
        long nd = ndim_of(a);
        if (nd < 0) return Ref();
        if (nd >= 1) {
            PyObject* argv[3] = {a, rows, g.i0};
            return Ref::steal(PyObject_VectorcallMethod(g.names.take, argv, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                        nullptr));
        }
    }
    return Ref::steal(PyObject_GetItem(a, rows));
}

int np_isnan_true(PyObject* callee, PyObject* x) {
    if (callee == g.numpy.isnan && callee != nullptr && g.numpy.float64 != nullptr && Py_TYPE(x) == g.numpy.float64)
        return std::isnan(PyFloat_AS_DOUBLE(x)) ? 1 : 0;
    Ref r = call(callee, x);
    if (!r) return -1;
    return PyObject_IsTrue(r.get());
}

int ne_zero_true(PyObject* a) {
    double v;
    int single = float_single(a, &v);
    if (single < 0) return -1;
    if (single) return v != 0.0;
    Ref r = Ref::steal(PyObject_RichCompare(a, g.i0, Py_NE));
    if (!r) return -1;
    return PyObject_IsTrue(r.get());
}

// True when a is an ndarray of NumPy's own float64 descriptor.  Only then does comparing its element
// in double match NumPy on every version: before NumPy 2 a float64 scalar met a float32 or float16
// array in the array's precision (value-based casting).
static bool is_float64_array(PyObject* a) {
    if (g.numpy.float64_dtype == nullptr || !is_ndarray(a)) return false;
    Ref d = Ref::steal(PyObject_GetAttr(a, g.names.dtype));
    if (!d) {
        PyErr_Clear();
        return false;
    }
    return d.get() == g.numpy.float64_dtype;
}

int sense_and_compare_true(PyObject* is_sense, PyObject* stored, PyObject* best, int op) {
    // bool & (float64 scalar <op> one-element float64 array) holds exactly when both hold
    if (PyBool_Check(is_sense) && g.numpy.float64 != nullptr && Py_TYPE(stored) == g.numpy.float64 &&
        is_float64_array(best)) {
        double v;
        int single = float_single(best, &v);
        if (single < 0) return -1;
        if (single) {
            const double s = PyFloat_AS_DOUBLE(stored);
            const bool holds = op == Py_GE ? s >= v : s <= v;
            return is_sense == Py_True && holds;
        }
    }
    Ref cmp = Ref::steal(PyObject_RichCompare(stored, best, op));
    if (!cmp) return -1;
    Ref both = Ref::steal(PyNumber_And(is_sense, cmp.get()));
    if (!both) return -1;
    return PyObject_IsTrue(both.get());
}

}  // namespace quillmere
