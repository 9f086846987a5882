// outside/call.cpp: the thin layer between the body and np/ga/time/the caller's functions
#include "outside/call.h"

namespace quillmere {

namespace {

QM_NOINLINE void raise_name_error(PyObject* name) {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
}

QM_NOINLINE void raise_too_many(Py_ssize_t expected) {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", expected);
}

// The precision in %.1s caps the suffix at one character: got == 1 gives "more than 1 value",
// while 0 or 2 gives "values".
QM_NOINLINE void raise_need_more(Py_ssize_t got) {
    PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", got, got == 1 ? "" : "s");
}

}  // namespace

void raise_unbound(const char* name) {
    PyErr_Format(PyExc_UnboundLocalError, "local variable '%s' referenced before assignment", name);
}

Ref lookup_global(PyObject* name) {
    PyObject* v = PyDict_GetItemWithError(g.ns, name);
    if (v == nullptr) {
        // A null result means either an absent key or a failed lookup; only an absent key may go
        // on to the built-ins, so a pending exception is passed up unchanged.
        if (PyErr_Occurred()) return Ref();
        v = PyDict_GetItemWithError(g.builtins_dict, name);
        if (v == nullptr) {
            if (!PyErr_Occurred()) raise_name_error(name);
            return Ref();
        }
    }
    return Ref::borrow(v);
}

Ref fetch(PyObject* module_name, PyObject* attr) {
    Ref mod = lookup_global(module_name);
    if (!mod) return Ref();
    // A plain module finds these names in its dictionary (the module type defines none of them);
    // anything else, and a name the dictionary lacks, takes the interpreter's attribute lookup.
    if (PyModule_CheckExact(mod.get())) {
        PyObject* v = PyDict_GetItemWithError(PyModule_GetDict(mod.get()), attr);
        if (v != nullptr) return Ref::borrow(v);
        // With no exception pending the name is merely missing, and control falls through to the
        // full attribute lookup, which can still honour a module-level __getattr__ or raise
        // AttributeError.
        if (PyErr_Occurred()) return Ref();
    }
    return Ref::steal(PyObject_GetAttr(mod.get(), attr));
}

bool unpack(PyObject* obj, Py_ssize_t n, Ref* out) {
    if (PyTuple_CheckExact(obj) || PyList_CheckExact(obj)) {
        Py_ssize_t size = PySequence_Fast_GET_SIZE(obj);
        // The length is compared before out is touched: with n == 3, four items report "expected
        // 3" and one item reports "more than 1 value".
        if (size != n) {
            if (size > n)
                raise_too_many(n);
            else
                raise_need_more(size);
            return false;
        }
        PyObject** items = PySequence_Fast_ITEMS(obj);
        for (Py_ssize_t i = 0; i < n; ++i) out[i] = Ref::borrow(items[i]);
        return true;
    }
    Ref it = Ref::steal(PyObject_GetIter(obj));
    if (!it) return false;
    Ref got[8];  // n is 2 or 3 in the body
    for (Py_ssize_t i = 0; i < n; ++i) {
        got[i] = Ref::steal(PyIter_Next(it.get()));
        if (!got[i]) {
            // PyIter_Next returns null for both exhaustion and failure, so the iterator's own
            // exception takes precedence; otherwise i equals the number of items obtained.
            if (!PyErr_Occurred()) raise_need_more(i);
            return false;
        }
    }
    // One item past n is requested to detect a surplus, so even an endless iterator is advanced at
    // most n + 1 times.
    Ref extra = Ref::steal(PyIter_Next(it.get()));
    if (extra) {
        raise_too_many(n);
        return false;
    }
    if (PyErr_Occurred()) return false;
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = std::move(got[i]);
    return true;
}

}  // namespace quillmere
