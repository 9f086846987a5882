// checks.cpp: argument checks of the bindings (cold paths: message formatting).
#include "checks.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <numpy/random/bitgen.h>

#include "rng.h"

namespace morvex {

namespace {

NB_NOINLINE std::string vformat(const char *fmt, va_list ap) {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    return buf;
}

NB_NOINLINE std::string describe(nb::handle h) {
    std::string r = nb::repr(h).c_str();
    if (r.size() > 80) r = r.substr(0, 77) + "...";
    return r + " of type " + nb::type_name(h.type()).c_str();
}

}  // namespace

void value_error(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string msg = vformat(fmt, ap);
    va_end(ap);
    throw nb::value_error(msg.c_str());
}

void type_error(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string msg = vformat(fmt, ap);
    va_end(ap);
    throw nb::type_error(msg.c_str());
}

std::string num(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[40];
    for (int prec = 1; prec <= 17; ++prec) {
        std::snprintf(buf, sizeof buf, "%.*g", prec, v);
        if (std::strtod(buf, nullptr) == v) break;
    }
    std::string s = buf;
    // Python shows integral floats with a trailing ".0".
    if (s.find_first_of(".en") == std::string::npos) s += ".0";
    return s;
}

std::string shape_text(size_t ndim, const int64_t *shape) {
    std::string s = "(";
    for (size_t i = 0; i < ndim; ++i) {
        if (i) s += ", ";
        s += std::to_string(shape[i]);
    }
    if (ndim == 1) s += ",";
    return s + ")";
}

double real_arg(nb::handle h, const char *name) {
    PyObject *o = h.ptr();
    if (PyFloat_Check(o)) return PyFloat_AS_DOUBLE(o);
    if (PyLong_Check(o)) {
        const double v = PyLong_AsDouble(o);
        if (v == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            value_error("%s is too large, got %s", name, describe(h).c_str());
        }
        return v;
    }
    type_error("%s must be a real number, got %s", name, describe(h).c_str());
}

double probability_arg(nb::handle h, const char *name) {
    const double p = real_arg(h, name);
    if (!(p >= 0.0 && p <= 1.0)) value_error("%s must be in [0, 1], got %s", name, num(p).c_str());
    return p;
}

int64_t int_arg(nb::handle h, const char *name) {
    PyObject *o = h.ptr();
    if (!PyLong_Check(o) || PyBool_Check(o))
        type_error("%s must be an integer, got %s", name, describe(h).c_str());
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow) value_error("%s is too large, got %s", name, nb::repr(h).c_str());
    return v;
}

int64_t subpop_arg(nb::handle h, int64_t rows, const char *rows_of) {
    const int64_t s = int_arg(h, "SUBPOP");
    if (s < 1 || s > rows)
        value_error("SUBPOP must be between 1 and the %lld rows of %s, got %lld", (long long) rows, rows_of,
                    (long long) s);
    return s;
}

void bounds_arg(const Array &fd, int64_t nvar, bool integer, Bounds &b) {
    if (fd.ndim() != 2 || fd.shape_ptr()[0] != 2)
        value_error("FieldDR must be a 2 x NVAR array (lower bounds, upper bounds), got shape %s",
                    shape_text(fd.ndim(), fd.shape_ptr()).c_str());
    const int64_t n = fd.shape_ptr()[1];
    if (nvar >= 0 && n != nvar)
        value_error("FieldDR has %lld columns, expected %lld (the columns of Chrom)", (long long) n,
                    (long long) nvar);
    if (n == 0) value_error("FieldDR must have at least one column, got shape (2, 0)");
    const double *v = fd.data<double>();
    for (int64_t j = 0; j < n; ++j) {
        b.lower[j] = v[j];
        b.upper[j] = v[n + j];
    }
    for (int64_t j = 0; j < n; ++j) {
        const double lo = b.lower[j], hi = b.upper[j];
        if (!std::isfinite(lo) || !std::isfinite(hi))
            value_error("FieldDR must hold finite bounds, got [%s, %s] in column %lld", num(lo).c_str(),
                        num(hi).c_str(), (long long) j);
        if (lo > hi)
            value_error("FieldDR lower bound above upper bound in column %lld: %s > %s", (long long) j,
                        num(lo).c_str(), num(hi).c_str());
    }
    if (integer) {
        for (int64_t j = 0; j < n; ++j) {
            const double lo = std::ceil(b.lower[j]), hi = std::floor(b.upper[j]);
            if (lo > hi)
                value_error("FieldDR column %lld holds no integer: [%s, %s]", (long long) j,
                            num(b.lower[j]).c_str(), num(b.upper[j]).c_str());
            b.lower[j] = lo;
            b.upper[j] = hi;
        }
    }
}

namespace {
struct RngSource {
    PyObject *generator = nullptr;  // strong references: the bit generator outlives its use here
    PyObject *acquire = nullptr;    // the bound methods of its lock, looked up once
    PyObject *release = nullptr;
    bitgen_t *bitgen = nullptr;
    // When the bound methods are plain C methods (as they are for the threading locks), their C
    // functions are called directly: the same code the method call runs, without the generic call
    // machinery around it, which costs more than taking an uncontended lock.
    PyCFunctionWithKeywords acquire_fn = nullptr;
    PyCFunction release_fn = nullptr;
    PyObject *acquire_self = nullptr;  // borrowed from the bound methods, which hold them
    PyObject *release_self = nullptr;
} source;

PyObject *no_args = nullptr;  // the empty tuple, for the varargs call of acquire()

void call_or_throw(PyObject *f) {
    PyObject *r = PyObject_CallNoArgs(f);
    if (!r) throw nb::python_error();
    Py_DECREF(r);
}

void result_or_throw(PyObject *r) {
    if (!r) throw nb::python_error();
    Py_DECREF(r);
}
}  // namespace

void use_rng(nb::handle generator, nb::handle capsule, nb::handle lock) {
    void *p = PyCapsule_GetPointer(capsule.ptr(), "BitGenerator");
    if (!p) throw nb::python_error();
    nb::object acquire = lock.attr("acquire"), release = lock.attr("release");
    Py_INCREF(generator.ptr());
    Py_XDECREF(source.generator);
    Py_XDECREF(source.acquire);
    Py_XDECREF(source.release);
    source.generator = generator.ptr();
    source.acquire = acquire.release().ptr();
    source.release = release.release().ptr();
    source.bitgen = static_cast<bitgen_t *>(p);
    source.acquire_fn = nullptr;
    source.release_fn = nullptr;
    if (!no_args) no_args = PyTuple_New(0);
    // Only methods bound to the lock itself, with the calling conventions of acquire(blocking=True,
    // timeout=-1) and release(); anything else (a lock written in Python, say) goes through the call.
    if (no_args && PyCFunction_Check(source.acquire) && PyCFunction_Check(source.release) &&
        PyCFunction_GetFlags(source.acquire) == (METH_VARARGS | METH_KEYWORDS) &&
        PyCFunction_GetFlags(source.release) == METH_NOARGS && PyCFunction_GetSelf(source.acquire) == lock.ptr() &&
        PyCFunction_GetSelf(source.release) == lock.ptr()) {
        source.acquire_fn = reinterpret_cast<PyCFunctionWithKeywords>(
            reinterpret_cast<void (*)(void)>(PyCFunction_GetFunction(source.acquire)));
        source.release_fn = PyCFunction_GetFunction(source.release);
        source.acquire_self = lock.ptr();
        source.release_self = lock.ptr();
    }
}

namespace {
// Whether the calling thread is the only one of its interpreter. Only a thread can hold the bit
// generator's lock, and only one with a thread state: the lock is taken by Python code (NumPy's
// methods take it and may then let go of the interpreter lock while drawing). A thread's state joins
// the interpreter's list before the thread runs any Python code, and the list is read here with the
// interpreter lock held, which every such thread took and let go of since. So when the caller's state
// is the list's only entry, nobody can hold the lock and taking it can be skipped: two uncontended
// atomic operations and two calls into the lock's methods, a tenth of a small operator call. Builds
// without the interpreter lock have no such guarantee and always take the lock.
bool only_thread() {
#if defined(Py_GIL_DISABLED)
    return false;
#else
    PyThreadState *self = PyThreadState_Get();
    return PyInterpreterState_ThreadHead(PyThreadState_GetInterpreter(self)) == self &&
           PyThreadState_Next(self) == nullptr;
#endif
}
}  // namespace

Rng keyed_rng() {
    if (!source.bitgen) throw std::runtime_error("morvex: no random generator set");
    uint64_t key[4];
    if (only_thread()) {
        for (auto &w : key) w = source.bitgen->next_uint64(source.bitgen->state);
        return Rng(key);
    }
    // acquire() waits without the interpreter lock, so a thread drawing from the same generator
    // inside NumPy (which holds this lock and may release the interpreter lock) can finish.
    if (source.acquire_fn) {
        result_or_throw(source.acquire_fn(source.acquire_self, no_args, nullptr));
    } else {
        call_or_throw(source.acquire);
    }
    for (auto &w : key) w = source.bitgen->next_uint64(source.bitgen->state);
    if (source.release_fn) {
        result_or_throw(source.release_fn(source.release_self, nullptr));
    } else {
        call_or_throw(source.release);
    }
    return Rng(key);
}

}  // namespace morvex

namespace morvex {

namespace {
PyTypeObject *ndarray_type = nullptr;
PyObject *np_empty = nullptr;
PyObject *dtype_f64 = nullptr;
PyObject *dtype_i64 = nullptr;

// The leading fields of NumPy's array and dtype objects (PyArrayObject_fields and PyArray_Descr in
// numpy/ndarraytypes.h; unchanged since NumPy 1.7 and shared by NumPy 2). Reading them directly is
// several times cheaper than a buffer request; init_arrays() checks the layout on real arrays and
// falls back to the buffer protocol if anything differs.
struct ArrayFields {
    PyObject_HEAD
    char *data;
    int nd;
    Py_ssize_t *dimensions;
    Py_ssize_t *strides;
    PyObject *base;
    PyObject *descr;
    int flags;
};
struct DescrFields {
    PyObject_HEAD
    PyTypeObject *typeobj;
    char kind;
    char type;
    char byteorder;
    char former_flags;
    int type_num;
};
constexpr int C_CONTIGUOUS = 0x0001, ALIGNED = 0x0100, WRITEABLE = 0x0400;
bool direct_fields = false;

// PyArray_NewFromDescr, slot 94 of NumPy's C-API table (numpy._core._multiarray_umath._ARRAY_API;
// the slots are NumPy's binary interface, fixed across 1.x and 2.x). An empty array made through it
// costs a fraction of a call of numpy.empty. Null when the table cannot be confirmed.
using NewFromDescr = PyObject *(*)(PyTypeObject *, PyObject *, int, const Py_ssize_t *, const Py_ssize_t *,
                                   void *, int, PyObject *);
NewFromDescr new_from_descr = nullptr;

void find_array_api() {
    PyObject *mod = PyImport_ImportModule("numpy._core._multiarray_umath");
    if (!mod) {
        PyErr_Clear();
        mod = PyImport_ImportModule("numpy.core._multiarray_umath");
    }
    if (!mod) {
        PyErr_Clear();
        return;
    }
    PyObject *cap = PyObject_GetAttrString(mod, "_ARRAY_API");
    Py_DECREF(mod);
    if (!cap) {
        PyErr_Clear();
        return;
    }
    void **table = PyCapsule_CheckExact(cap) ? static_cast<void **>(PyCapsule_GetPointer(cap, nullptr)) : nullptr;
    Py_DECREF(cap);
    if (!table) {
        PyErr_Clear();
        return;
    }
    // Slot 2 is the array type object itself: a cheap proof that this is the table we expect.
    if (table[2] != static_cast<void *>(ndarray_type)) return;
    new_from_descr = reinterpret_cast<NewFromDescr>(table[94]);
}

// Element size of the plain numeric type numbers (0 for anything else).
size_t element_size(int type_num) {
    switch (type_num) {
        case 0: case 1: case 2: return 1;        // bool, int8, uint8
        case 3: case 4: case 23: return 2;       // int16, uint16, float16
        case 5: case 6: case 11: return 4;       // int32, uint32, float32
        case 7: case 8: case 9: case 10: case 12: return 8;  // (u)long, (u)longlong, float64
        default: return 0;
    }
}

bool layout_matches(PyObject *arr, int nd, const Py_ssize_t *dims, int type_num, char kind, size_t item) {
    const auto *a = reinterpret_cast<const ArrayFields *>(arr);
    if (a->nd != nd || !(a->flags & C_CONTIGUOUS) || !(a->flags & WRITEABLE)) return false;
    Py_ssize_t stride = static_cast<Py_ssize_t>(item);
    for (int d = nd - 1; d >= 0; --d) {
        if (a->dimensions[d] != dims[d] || a->strides[d] != stride) return false;
        stride *= dims[d];
    }
    const auto *t = reinterpret_cast<const DescrFields *>(a->descr);
    if (t->type_num != type_num || t->kind != kind) return false;
    nb::object iface = nb::borrow(arr).attr("__array_interface__");
    const uintptr_t ptr = nb::cast<uintptr_t>(nb::tuple(iface["data"])[0]);
    return ptr == reinterpret_cast<uintptr_t>(a->data);
}
}  // namespace

void init_arrays() {
    nb::module_ np = nb::module_::import_("numpy");
    ndarray_type = reinterpret_cast<PyTypeObject *>(nb::object(np.attr("ndarray")).release().ptr());
    np_empty = nb::object(np.attr("empty")).release().ptr();
    dtype_f64 = np.attr("dtype")("float64").release().ptr();
    dtype_i64 = np.attr("dtype")("int64").release().ptr();
    const Py_ssize_t dims[2] = {2, 3};
    nb::object f = np.attr("empty")(nb::make_tuple(2, 3), "float64");
    nb::object i = np.attr("empty")(nb::make_tuple(2, 3), "int64");
    nb::object b = np.attr("empty")(nb::make_tuple(2, 3), "bool");
    find_array_api();
    if (new_from_descr) {
        // A made array must look exactly like numpy.empty's, or the slot is not used.
        Array probe;
        const size_t shape[2] = {2, 3};
        nb::object made = new_array(2, shape, dtype_f64, probe);
        const nb::object want = np.attr("dtype")("float64");
        if (!made.attr("shape").equal(nb::make_tuple(2, 3)) || !made.attr("dtype").equal(want) ||
            !nb::cast<bool>(made.attr("flags").attr("c_contiguous")) ||
            !nb::cast<bool>(made.attr("flags").attr("writeable")))
            new_from_descr = nullptr;
    }
    direct_fields = layout_matches(f.ptr(), 2, dims, 12, 'f', 8) &&
                    (layout_matches(i.ptr(), 2, dims, 7, 'i', 8) || layout_matches(i.ptr(), 2, dims, 9, 'i', 8)) &&
                    layout_matches(b.ptr(), 2, dims, 0, 'b', 1);
}

nb::handle float64_dtype() { return dtype_f64; }
nb::handle int64_dtype() { return dtype_i64; }

bool Array::get(nb::handle h, bool writable) {
    PyObject *o = h.ptr();
    if (Py_TYPE(o) != ndarray_type) return false;
    if (direct_fields) {
        const auto *a = reinterpret_cast<const ArrayFields *>(o);
        const int need = C_CONTIGUOUS | ALIGNED | (writable ? WRITEABLE : 0);
        if ((a->flags & need) != need) return false;
        const auto *t = reinterpret_cast<const DescrFields *>(a->descr);
        const size_t item = element_size(t->type_num);
        if (item == 0 || (t->byteorder != '=' && t->byteorder != '|')) return false;
        buf_ = a->data;
        obj_ = o;
        ndim_ = a->nd;
        shape_ = reinterpret_cast<const int64_t *>(a->dimensions);
        itemsize_ = static_cast<Py_ssize_t>(item);
        descr_ = a->descr;
        kind_ = t->kind;
        return kind_ == 'f' || kind_ == 'i' || kind_ == 'u' || kind_ == 'b';
    }
    int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT;
    if (writable) flags |= PyBUF_WRITABLE;
    if (PyObject_GetBuffer(o, &view_, flags) != 0) {
        PyErr_Clear();
        return false;
    }
    held_ = true;
    buf_ = view_.buf;
    obj_ = view_.obj;
    ndim_ = view_.ndim;
    shape_ = reinterpret_cast<const int64_t *>(view_.shape);
    itemsize_ = view_.itemsize;
    const char *f = view_.format;
    if (!f || !f[0] || f[1]) return false;  // native single-letter formats only
    switch (f[0]) {
        case 'd': case 'f': case 'e': kind_ = 'f'; break;
        case 'b': case 'h': case 'i': case 'l': case 'q': kind_ = 'i'; break;
        case 'B': case 'H': case 'I': case 'L': case 'Q': kind_ = 'u'; break;
        case '?': kind_ = 'b'; break;
        default: return false;
    }
    const auto size = itemsize_;
    return size == 1 || size == 2 || size == 4 || size == 8;
}

nb::object Array::dtype() const {
    if (descr_) return nb::borrow(descr_);
    return nb::borrow(obj_).attr("dtype");
}

nb::object new_array(size_t ndim, const size_t *shape, nb::handle dtype, Array &out) {
    PyObject *arr;
    if (new_from_descr) {
        Py_ssize_t dims[2];
        for (size_t d = 0; d < ndim; ++d) dims[d] = static_cast<Py_ssize_t>(shape[d]);
        Py_INCREF(dtype.ptr());  // stolen by the constructor
        arr = new_from_descr(ndarray_type, dtype.ptr(), static_cast<int>(ndim), dims, nullptr, nullptr, 0, nullptr);
    } else {
        PyObject *dims = PyTuple_New(static_cast<Py_ssize_t>(ndim));
        if (!dims) throw nb::python_error();
        for (size_t d = 0; d < ndim; ++d) PyTuple_SET_ITEM(dims, d, PyLong_FromSize_t(shape[d]));
        PyObject *args[] = {nullptr, dims, dtype.ptr()};
        arr = PyObject_Vectorcall(np_empty, args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
        Py_DECREF(dims);
    }
    if (!arr) throw nb::python_error();
    nb::object result = nb::steal(arr);
    if (!out.get(result, true)) throw std::runtime_error("morvex: a new array has an unexpected layout");
    return result;
}

}  // namespace morvex
