// operator.cpp: the operator type: argument binding, the direct kernel call, the fallback to Python.
//
// A call of a public operator with well-formed arguments costs one vectorcall here: the arguments are
// bound to the parameter slots (defaults read from the documented Python function once, at creation)
// and the binding body runs at once, with no Python frame and no generic dispatch around it. Every
// case this code does not handle itself goes to the Python function with the arguments as given:
// arguments it cannot bind (so that Python raises its own TypeError), a TypeError from the body (an
// argument that needs conversion; the Python function normalises it or raises the message that names
// it) and every call made under a profiler or tracer. Every other error of the body propagates,
// translated as nanobind translates it.
#include "operator.h"

#include <cstddef>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
#define MORVEX_T_PYSSIZET T_PYSSIZET
#define MORVEX_READONLY READONLY
#else
#define MORVEX_T_PYSSIZET Py_T_PYSSIZET
#define MORVEX_READONLY Py_READONLY
#endif

namespace morvex {

namespace {

constexpr Py_ssize_t kMaxSlots = 8;

struct OperatorObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    FastEntry entry;
    PyObject *func;           // the documented Python function: the fallback and __wrapped__
    PyObject *name;           // its __name__, for repr and pickling
    PyObject *dict;           // __name__, __qualname__, __module__, __doc__, __wrapped__, user attributes
    PyObject *weakrefs;
    Py_ssize_t slots;         // parameters
    Py_ssize_t positional;    // of which the first `positional` may be passed by position
    Py_ssize_t keyword_from;  // and those from `keyword_from` on by keyword (the others are positional-only)
    PyObject *names[kMaxSlots];     // interned parameter names
    PyObject *defaults[kMaxSlots];  // null for a required parameter
};

PyTypeObject *operator_type = nullptr;

// C++ exceptions other than nanobind's own are translated by rethrowing them inside a function bound
// with nanobind: its translators (the default one and any registered since) then see exactly what
// they would see had the body been bound with nanobind itself.
PyObject *rethrow_pending = nullptr;
thread_local std::exception_ptr pending;

OperatorObject *as_operator(PyObject *o) { return reinterpret_cast<OperatorObject *>(o); }

// ---- life cycle -------------------------------------------------------------------------------------

PyObject *operator_new(PyTypeObject *, PyObject *, PyObject *) {
    PyErr_SetString(PyExc_TypeError, "morvex operators are made by morvex._kernels.fast_operator()");
    return nullptr;
}

int operator_traverse(PyObject *o, visitproc visit, void *arg) {
    OperatorObject *self = as_operator(o);
    Py_VISIT(Py_TYPE(o));
    Py_VISIT(self->func);
    Py_VISIT(self->name);
    Py_VISIT(self->dict);
    for (Py_ssize_t i = 0; i < self->slots; ++i) {
        Py_VISIT(self->names[i]);
        Py_VISIT(self->defaults[i]);
    }
    return 0;
}

int operator_clear(PyObject *o) {
    OperatorObject *self = as_operator(o);
    Py_CLEAR(self->func);
    Py_CLEAR(self->name);
    Py_CLEAR(self->dict);
    for (Py_ssize_t i = 0; i < self->slots; ++i) {
        Py_CLEAR(self->names[i]);
        Py_CLEAR(self->defaults[i]);
    }
    return 0;
}

void operator_dealloc(PyObject *o) {
    PyTypeObject *tp = Py_TYPE(o);
    PyObject_GC_UnTrack(o);
    if (as_operator(o)->weakrefs) PyObject_ClearWeakRefs(o);
    operator_clear(o);
    tp->tp_free(o);
    Py_DECREF(tp);
}

// ---- the call path ----------------------------------------------------------------------------------

NB_NOINLINE PyObject *call_python(OperatorObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    PyObject *func = self->func;
    if (!func) {  // only after the collector has cleared a cycle through this object
        PyErr_SetString(PyExc_RuntimeError, "this morvex operator has been cleared");
        return nullptr;
    }
    Py_INCREF(func);
    PyObject *r = PyObject_Vectorcall(func, args, nargsf, kwnames);
    Py_DECREF(func);
    return r;
}

NB_NOINLINE void translate_other_exception() noexcept {
    pending = std::current_exception();
    PyObject *r = rethrow_pending ? PyObject_CallNoArgs(rethrow_pending) : nullptr;
    Py_XDECREF(r);
    pending = nullptr;
    if (!PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "morvex: a C++ exception could not be translated");
}

// The body's result (a new reference), or null with an error set, or null with `retry` set when the
// Python function has to take the call (a TypeError, whose Python error is then cleared).
PyObject *call_entry(FastEntry entry, PyObject *const *slot, bool &retry) noexcept {
    PyObject *exc_type;
    try {
        PyObject *r = entry(slot).release().ptr();
        if (!r && !PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "morvex: a kernel returned no result");
        return r;
    } catch (const nb::builtin_exception &e) {
        switch (e.type()) {
            case nb::exception_type::type_error:
            case nb::exception_type::next_overload: retry = true; return nullptr;
            case nb::exception_type::runtime_error: exc_type = PyExc_RuntimeError; break;
            case nb::exception_type::stop_iteration: exc_type = PyExc_StopIteration; break;
            case nb::exception_type::index_error: exc_type = PyExc_IndexError; break;
            case nb::exception_type::key_error: exc_type = PyExc_KeyError; break;
            case nb::exception_type::value_error: exc_type = PyExc_ValueError; break;
            case nb::exception_type::buffer_error: exc_type = PyExc_BufferError; break;
            case nb::exception_type::import_error: exc_type = PyExc_ImportError; break;
            case nb::exception_type::attribute_error: exc_type = PyExc_AttributeError; break;
            default: exc_type = PyExc_SystemError; break;
        }
        PyErr_SetString(exc_type, e.what());
        return nullptr;
    } catch (nb::python_error &e) {
        e.restore();
    } catch (...) {
        translate_other_exception();
    }
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        retry = true;
    }
    return nullptr;
}

NB_NOINLINE Py_ssize_t keyword_slot_by_value(const OperatorObject *self, PyObject *key) {
    if (!PyUnicode_Check(key)) return -1;
    for (Py_ssize_t i = self->keyword_from; i < self->slots; ++i)
        if (self->names[i] && PyUnicode_Compare(self->names[i], key) == 0) return i;
    return -1;
}

// Keywords written in the source are interned, as are the parameter names: identity settles almost
// every lookup.
inline Py_ssize_t keyword_slot(const OperatorObject *self, PyObject *key) {
    for (Py_ssize_t i = self->keyword_from; i < self->slots; ++i)
        if (self->names[i] == key) return i;
    return keyword_slot_by_value(self, key);
}

// Under a profiler or a tracer (cProfile, a debugger, line coverage) a call goes through the documented
// function, so that these tools see the call, its frame and its lines as they would for a function.
inline bool observed() {
    const PyThreadState *ts = PyThreadState_Get();
    return ts->c_profilefunc != nullptr || ts->c_tracefunc != nullptr;
}

PyObject *operator_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    OperatorObject *self = as_operator(callable);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf), n = self->slots;
    if (nargs > self->positional || observed()) return call_python(self, args, nargsf, kwnames);
    PyObject *slot[kMaxSlots];
    for (Py_ssize_t i = 0; i < nargs; ++i) slot[i] = args[i];
    for (Py_ssize_t i = nargs; i < n; ++i) slot[i] = nullptr;
    if (kwnames) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            const Py_ssize_t i = keyword_slot(self, PyTuple_GET_ITEM(kwnames, k));
            if (i < 0 || slot[i]) return call_python(self, args, nargsf, kwnames);  // unknown or repeated
            slot[i] = args[nargs + k];
        }
    }
    for (Py_ssize_t i = nargs; i < n; ++i)
        if (!slot[i] && !(slot[i] = self->defaults[i])) return call_python(self, args, nargsf, kwnames);
    bool retry = false;
    PyObject *r = call_entry(self->entry, slot, retry);
    if (r || !retry) return r;
    return call_python(self, args, nargsf, kwnames);
}

// Bound to an instance as a function is, so that an operator stored on a class behaves like a method.
PyObject *operator_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

PyObject *operator_repr(PyObject *o) {
    OperatorObject *self = as_operator(o);
    return PyUnicode_FromFormat("<morvex operator %S>", self->name ? self->name : Py_None);
}

// Pickled by reference, as functions are: the name is looked up in __module__ when unpickled.
PyObject *operator_reduce(PyObject *o, PyObject *) {
    OperatorObject *self = as_operator(o);
    if (!self->name) {
        PyErr_SetString(PyExc_RuntimeError, "this morvex operator has been cleared");
        return nullptr;
    }
    Py_INCREF(self->name);
    return self->name;
}

// ---- tables and the type ----------------------------------------------------------------------------

PyMethodDef operator_methods[] = {
    {"__reduce__", operator_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef operator_members[] = {
    {"__vectorcalloffset__", MORVEX_T_PYSSIZET, offsetof(OperatorObject, vectorcall), MORVEX_READONLY, nullptr},
    {"__dictoffset__", MORVEX_T_PYSSIZET, offsetof(OperatorObject, dict), MORVEX_READONLY, nullptr},
    {"__weaklistoffset__", MORVEX_T_PYSSIZET, offsetof(OperatorObject, weakrefs), MORVEX_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef operator_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot operator_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(operator_new)},
    {Py_tp_traverse, reinterpret_cast<void *>(operator_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(operator_clear)},
    {Py_tp_dealloc, reinterpret_cast<void *>(operator_dealloc)},
    {Py_tp_free, reinterpret_cast<void *>(PyObject_GC_Del)},
    {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void *>(operator_get)},
    {Py_tp_repr, reinterpret_cast<void *>(operator_repr)},
    {Py_tp_methods, operator_methods},
    {Py_tp_members, operator_members},
    {Py_tp_getset, operator_getset},
    {Py_tp_doc, const_cast<char *>("A morvex operator: calls its C++ kernel directly and falls back to the "
                                   "documented Python function (__wrapped__).")},
    {0, nullptr},
};

PyType_Spec operator_spec = {
    "morvex._kernels.Operator",
    static_cast<int>(sizeof(OperatorObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR
#ifdef Py_TPFLAGS_IMMUTABLETYPE
        | Py_TPFLAGS_IMMUTABLETYPE
#endif
    ,
    operator_slots,
};

NB_NOINLINE [[noreturn]] void bad_function(nb::handle func, const std::string &why) {
    throw nb::value_error(("fast_operator() cannot stand for " + std::string(nb::repr(func).c_str()) + ": " + why)
                              .c_str());
}

// A new reference to an interned copy of a parameter name.
PyObject *interned(nb::handle s) {
    PyObject *p = s.ptr();
    Py_INCREF(p);
    PyUnicode_InternInPlace(&p);
    return p;
}

}  // namespace

void init_operator_type(nb::module_ &m) {
    PyObject *tp = PyType_FromSpec(&operator_spec);
    if (!tp) throw nb::python_error();
    operator_type = reinterpret_cast<PyTypeObject *>(tp);  // kept for the life of the process
    m.attr("Operator") = nb::borrow(tp);
    rethrow_pending = nb::cpp_function([]() {
                          std::exception_ptr e = pending;
                          if (!e) throw std::runtime_error("morvex: no pending exception");
                          std::rethrow_exception(e);
                      }).release().ptr();
}

nb::object make_operator(nb::handle func, const FastOperator &op, nb::handle module) {
    if (!PyFunction_Check(func.ptr())) bad_function(func, "not a Python function");
    nb::object code = func.attr("__code__");
    const Py_ssize_t argc = nb::cast<Py_ssize_t>(code.attr("co_argcount"));
    const Py_ssize_t posonly = nb::cast<Py_ssize_t>(code.attr("co_posonlyargcount"));
    const Py_ssize_t kwonly = nb::cast<Py_ssize_t>(code.attr("co_kwonlyargcount"));
    const int flags = nb::cast<int>(code.attr("co_flags"));
    if (flags & (CO_VARARGS | CO_VARKEYWORDS)) bad_function(func, "it takes *args or **kwargs");
    if (argc + kwonly != op.slots || op.slots > kMaxSlots)
        bad_function(func, "it takes " + std::to_string(argc + kwonly) + " parameters, the kernel " +
                               std::to_string(op.slots));
    nb::tuple varnames = nb::borrow<nb::tuple>(code.attr("co_varnames"));
    nb::object defaults = func.attr("__defaults__"), kwdefaults = func.attr("__kwdefaults__");
    if (!defaults.is_none() && !PyTuple_Check(defaults.ptr())) bad_function(func, "its __defaults__ is not a tuple");
    if (!kwdefaults.is_none() && !PyDict_Check(kwdefaults.ptr())) bad_function(func, "its __kwdefaults__ is not a dict");
    const Py_ssize_t ndefaults = defaults.is_none() ? 0 : PyTuple_GET_SIZE(defaults.ptr());

    OperatorObject *self = PyObject_GC_New(OperatorObject, operator_type);
    if (!self) throw nb::python_error();
    std::memset(reinterpret_cast<char *>(self) + sizeof(PyObject), 0, sizeof(OperatorObject) - sizeof(PyObject));
    nb::object result = nb::steal(reinterpret_cast<PyObject *>(self));
    self->vectorcall = operator_vectorcall;
    self->entry = op.entry;
    self->slots = op.slots;
    self->positional = argc;
    self->keyword_from = posonly;
    for (Py_ssize_t i = 0; i < op.slots; ++i) {
        nb::handle name = varnames[static_cast<size_t>(i)];
        if (!PyUnicode_Check(name.ptr()) || std::strcmp(PyUnicode_AsUTF8(name.ptr()), op.params[i]) != 0)
            bad_function(func, "parameter " + std::to_string(i) + " is " + nb::repr(name).c_str() +
                                   ", the kernel takes " + op.params[i] + " there");
        self->names[i] = interned(name);
        PyObject *d = nullptr;
        if (i < argc) {
            if (i >= argc - ndefaults) d = PyTuple_GET_ITEM(defaults.ptr(), i - (argc - ndefaults));
        } else if (!kwdefaults.is_none()) {
            d = PyDict_GetItemWithError(kwdefaults.ptr(), name.ptr());
            if (!d && PyErr_Occurred()) throw nb::python_error();
        }
        Py_XINCREF(d);
        self->defaults[i] = d;
    }
    self->func = func.inc_ref().ptr();
    nb::object name = func.attr("__name__");
    self->name = name.inc_ref().ptr();
    nb::dict dict;
    dict["__name__"] = name;
    dict["__qualname__"] = func.attr("__qualname__");
    dict["__module__"] = module;
    dict["__doc__"] = func.attr("__doc__");
    dict["__wrapped__"] = func;
    self->dict = dict.release().ptr();
    PyObject_GC_Track(result.ptr());
    return result;
}

}  // namespace morvex
