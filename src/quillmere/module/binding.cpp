// module/binding.cpp: binding of positional and keyword arguments to the seventeen parameters
#include "module/state.h"
#include "template/lines.h"

namespace quillmere {

namespace {

// --- cold paths: the binding messages ----------------------------------------------------------

QM_NOINLINE PyObject* count_error(Py_ssize_t given) {
    const bool at_least = given < kNumParams - 1;
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", kFuncName,
                 at_least ? "at least" : "at most", static_cast<Py_ssize_t>(at_least ? kNumParams - 1 : kNumParams),
                 "s", given);
    add_traceback(L_DEF);
    return nullptr;
}

QM_NOINLINE PyObject* non_str_keyword() {
    PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", kFuncName);
    add_traceback(L_DEF);
    return nullptr;
}

QM_NOINLINE PyObject* multiple_values(PyObject* key) {
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", kFuncName, key);
    add_traceback(L_DEF);
    return nullptr;
}

QM_NOINLINE PyObject* unexpected_keyword(PyObject* key) {
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", kFuncName, key);
    add_traceback(L_DEF);
    return nullptr;
}

QM_NOINLINE PyObject* bad_call_arguments() {
    PyErr_Format(PyExc_TypeError, "%.200s() needs a tuple of positional arguments and a dict of keywords",
                 kFuncName);
    add_traceback(L_DEF);
    return nullptr;
}

QM_NOINLINE PyObject* lookup_failed() {
    add_traceback(L_DEF);
    return nullptr;
}

bool same_text(PyObject* key, PyObject* name) {
    return PyUnicode_GET_LENGTH(key) == PyUnicode_GET_LENGTH(name) && PyUnicode_Compare(key, name) == 0;
}

// The full scan over the keyword entries, run only while some entries are still unconsumed.  The
// first offending entry in the dictionary's order decides the message.
PyObject* scan_keywords(PyObject* kwargs, Py_ssize_t n, PyObject** slots, Ref* held) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        bool done = false;
        for (Py_ssize_t j = n; j < kNumParams; ++j) {
            if (key == g.params[j]) {
                held[j] = Ref::borrow(value);
                slots[j] = value;
                done = true;
                break;
            }
        }
        if (done) continue;
        if (!PyUnicode_Check(key)) return non_str_keyword();
        for (Py_ssize_t j = n; j < kNumParams; ++j) {
            if (same_text(key, g.params[j])) {
                held[j] = Ref::borrow(value);
                slots[j] = value;
                done = true;
                break;
            }
        }
        if (done) continue;
        if (PyErr_Occurred()) return lookup_failed();
        for (Py_ssize_t j = 0; j < n; ++j) {
            if (same_text(key, g.params[j])) return multiple_values(key);
        }
        if (PyErr_Occurred()) return lookup_failed();
        return unexpected_keyword(key);
    }
    return Py_None;  // any non-null marker: all entries bound
}

}  // namespace

PyObject* function_call(PyObject*, PyObject* args, PyObject* kwargs) {
    // The C interface may hand in anything; the interpreter itself always passes a tuple and a dict.
    if (!PyTuple_Check(args) || (kwargs != nullptr && !PyDict_Check(kwargs))) return bad_call_arguments();
    PyObject* slots[kNumParams] = {};
    // Values found in the keyword dictionary are held here until the body has taken its own
    // references: a key's __eq__, run by a later lookup, may drop an entry found earlier.
    Ref held[kNumParams];
    slots[kDrawing] = g.i1;  // whatever __defaults__ holds
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    PyObject* const* given = PySequence_Fast_ITEMS(args);

    if (kwargs == nullptr) {
        if (n != kNumParams - 1 && n != kNumParams) return count_error(n);
        for (Py_ssize_t k = 0; k < n; ++k) slots[k] = given[k];
    } else {
        if (n > kNumParams) return count_error(n);
        for (Py_ssize_t k = 0; k < n; ++k) slots[k] = given[k];
        Py_ssize_t remaining = PyDict_GET_SIZE(kwargs);
        for (Py_ssize_t k = n; k < kNumParams - 1; ++k) {
            PyObject* v = PyDict_GetItemWithError(kwargs, g.params[k]);
            if (v == nullptr) {
                if (PyErr_Occurred()) return lookup_failed();
                return count_error(k);
            }
            held[k] = Ref::borrow(v);
            slots[k] = v;
            --remaining;
        }
        if (n <= kNumParams - 1 && remaining > 0) {
            PyObject* v = PyDict_GetItemWithError(kwargs, g.params[kDrawing]);
            if (v != nullptr) {
                held[kDrawing] = Ref::borrow(v);
                slots[kDrawing] = v;
                --remaining;
            } else if (PyErr_Occurred()) {
                return lookup_failed();
            }
        }
        if (remaining > 0 && scan_keywords(kwargs, n, slots, held) == nullptr) return nullptr;
    }
    return run_template(slots);
}

}  // namespace quillmere
