// module/function.cpp: the garbage-collected function type of the template callable and its attributes
#include "module/doc.h"
#include "module/state.h"

#include <structmember.h>

namespace quillmere {

// Defines the Python type behind the template callable: an object that carries the attributes of
// an ordinary Python function while its calls go to function_call, which never looks at the
// object. make_function builds an instance from the shared state g, so the namespace, the code
// object and the names in g must exist first, and FunctionType must have been through
// PyType_Ready. Attribute reads and writes pass through the getset table into owned slots, where
// null mostly stands for None. The garbage collector uses traverse and clear over those same
// slots.
PyObject* function_call(PyObject* self, PyObject* args, PyObject* kwargs);  // module/binding.cpp

namespace {

// Each pointer is an owned reference or null. A new object field has to be added to
// function_traverse, function_clear and make_function as well, or it leaks, hides a cycle or
// starts with garbage.
struct FunctionObject {
    PyObject_HEAD
    PyObject* dict;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* defaults;
    PyObject* kwdefaults;
    // Stays null until the first read of __annotations__, which creates the dict.
    PyObject* annotations;
    PyObject* globals;
    PyObject* code;
};

// Unchecked cast, valid only for instances of FunctionType; it works because PyObject_HEAD comes
// first in the struct.
FunctionObject* as_function(PyObject* self) { return reinterpret_cast<FunctionObject*>(self); }

// Reports each owned reference so that the collector can find cycles. One exists from
// initialisation on: the module namespace holds the callable, and the callable holds the namespace
// through globals.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* f = as_function(self);
    Py_VISIT(f->dict);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->globals);
    Py_VISIT(f->code);
    return 0;
}

// Py_CLEAR nulls a slot before releasing the old value, so code run by that release sees null and
// not a dying object. It may run more than once, and the getters still work afterwards because
// they accept null.
int function_clear(PyObject* self) {
    FunctionObject* f = as_function(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->code);
    return 0;
}

// Untracking comes first, so that a collection triggered while the slots are released cannot
// traverse a half-destroyed object. The type is static, so no reference to it is dropped here.
void function_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    function_clear(self);
    PyObject_GC_Del(self);
}

PyObject* function_repr(PyObject* self) {
    PyObject* qualname = as_function(self)->qualname;  // null once the collector has cleared the object
    if (qualname == nullptr) return PyUnicode_FromFormat("<function %s at %p>", kFuncName, self);
    return PyUnicode_FromFormat("<function %U at %p>", qualname, self);
}

// --- attributes ------------------------------------------------------------------------------
// The values keep those of a fresh callable until somebody assigns them; deleting the ones that
// behave like a function's is refused with a TypeError, as the interpreter's functions do.

QM_NOINLINE int refuse(const char* what, const char* must) {
    // The -1 with an exception set is the failure result of a setter. For example, del f.__name__
    // arrives as a null value and gives "__name__ must be set to a string object".
    PyErr_Format(PyExc_TypeError, "%s must be set to %s", what, must);
    return -1;
}

// Returns a new reference, as a getter must; an empty slot reads as None.
PyObject* get_slot(PyObject* v) {
    if (v == nullptr) Py_RETURN_NONE;
    Py_INCREF(v);
    return v;
}

// Takes its own reference before the old one is released, so assigning the object already in the
// slot cannot free it. A null v empties the slot.
void set_slot(PyObject** slot, PyObject* v) {
    Py_XINCREF(v);
    Py_XSETREF(*slot, v);
}

PyObject* get_name(PyObject* self, void*) { return get_slot(as_function(self)->name); }
int set_name(PyObject* self, PyObject* v, void*) {
    if (v == nullptr || !PyUnicode_Check(v)) return refuse("__name__", "a string object");
    set_slot(&as_function(self)->name, v);
    return 0;
}

PyObject* get_qualname(PyObject* self, void*) { return get_slot(as_function(self)->qualname); }
int set_qualname(PyObject* self, PyObject* v, void*) {
    if (v == nullptr || !PyUnicode_Check(v)) return refuse("__qualname__", "a string object");
    set_slot(&as_function(self)->qualname, v);
    return 0;
}

PyObject* get_module(PyObject* self, void*) { return get_slot(as_function(self)->module); }
// Accepts any object; deletion passes null, after which the attribute reads as None.
int set_module(PyObject* self, PyObject* v, void*) {
    set_slot(&as_function(self)->module, v);
    return 0;
}

PyObject* get_doc(PyObject* self, void*) { return get_slot(as_function(self)->doc); }
int set_doc(PyObject* self, PyObject* v, void*) {
    set_slot(&as_function(self)->doc, v);
    return 0;
}

PyObject* get_defaults(PyObject* self, void*) { return get_slot(as_function(self)->defaults); }
int set_defaults(PyObject* self, PyObject* v, void*) {
    // Only introspection reads this; the binding always supplies the shared integer 1.
    if (v == Py_None) v = nullptr;
    // Null gets through here, so both deletion and assigning None empty the slot, while a list
    // such as [1] is refused.
    if (v != nullptr && !PyTuple_Check(v)) return refuse("__defaults__", "a tuple object");
    set_slot(&as_function(self)->defaults, v);
    return 0;
}

PyObject* get_kwdefaults(PyObject* self, void*) { return get_slot(as_function(self)->kwdefaults); }
// Stored for introspection only: function_call never reads it, so assigning a dict changes no
// call.
int set_kwdefaults(PyObject* self, PyObject* v, void*) {
    if (v == Py_None) v = nullptr;
    if (v != nullptr && !PyDict_Check(v)) return refuse("__kwdefaults__", "a dict");
    set_slot(&as_function(self)->kwdefaults, v);
    return 0;
}

PyObject* get_annotations(PyObject* self, void*) {
    FunctionObject* f = as_function(self);
    // Created on demand and kept in the slot, so that an entry added through f.__annotations__ is
    // still there at the next read. After deletion or assignment of None, the next read starts a
    // fresh empty dict.
    if (f->annotations == nullptr) {
        f->annotations = PyDict_New();
        if (f->annotations == nullptr) return nullptr;
    }
    return get_slot(f->annotations);
}
int set_annotations(PyObject* self, PyObject* v, void*) {
    if (v == Py_None) v = nullptr;
    if (v != nullptr && !PyDict_Check(v)) return refuse("__annotations__", "a dict object");
    set_slot(&as_function(self)->annotations, v);
    return 0;
}

PyObject* get_globals(PyObject* self, void*) { return get_slot(as_function(self)->globals); }
PyObject* get_closure(PyObject*, void*) { Py_RETURN_NONE; }

PyObject* get_code(PyObject* self, void*) { return get_slot(as_function(self)->code); }
// Replacing the code object changes what introspection shows, not what a call runs, since
// function_call goes to run_template regardless.
int set_code(PyObject* self, PyObject* v, void*) {
    if (v == nullptr || !PyCode_Check(v)) return refuse("__code__", "a code object");
    set_slot(&as_function(self)->code, v);
    return 0;
}

// A null setter makes an entry read-only, as for __globals__ and __closure__.
PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__closure__", get_closure, nullptr, nullptr, nullptr},
    {"__code__", get_code, set_code, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Pickling by reference: the callable is the attribute `quillmere` of its module.
PyObject* function_reduce(PyObject* self, PyObject*) {
    // A string returned from __reduce__ tells pickle to store a global name. It comes from
    // g.names, so assigning __name__ does not alter it.
    Py_INCREF(g.names.quillmere);
    (void)self;
    return g.names.quillmere;
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Without tp_new Python code cannot create instances, and without the base-type flag it cannot
// subclass. The dict offset is what lets arbitrary attributes be set on the callable.
PyTypeObject FunctionType = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    "quillmere.template_function",              // tp_name
    sizeof(FunctionObject),                     // tp_basicsize
    0,                                          // tp_itemsize
    function_dealloc,                           // tp_dealloc
    0,                                          // tp_vectorcall_offset
    nullptr,                                    // tp_getattr
    nullptr,                                    // tp_setattr
    nullptr,                                    // tp_as_async
    function_repr,                              // tp_repr
    nullptr,                                    // tp_as_number
    nullptr,                                    // tp_as_sequence
    nullptr,                                    // tp_as_mapping
    nullptr,                                    // tp_hash
    function_call,                              // tp_call
    nullptr,                                    // tp_str
    PyObject_GenericGetAttr,                    // tp_getattro
    PyObject_GenericSetAttr,                    // tp_setattro
    nullptr,                                    // tp_as_buffer
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,    // tp_flags
    nullptr,                                    // tp_doc
    function_traverse,                          // tp_traverse
    function_clear,                             // tp_clear
    nullptr,                                    // tp_richcompare
    0,                                          // tp_weaklistoffset
    nullptr,                                    // tp_iter
    nullptr,                                    // tp_iternext
    function_methods,                           // tp_methods
    nullptr,                                    // tp_members
    function_getset,                            // tp_getset
    nullptr,                                    // tp_base
    nullptr,                                    // tp_dict
    nullptr,                                    // tp_descr_get
    nullptr,                                    // tp_descr_set
    offsetof(FunctionObject, dict),             // tp_dictoffset
};

PyObject* make_function() {
    // The allocation leaves the fields after the object header uninitialised, so each must be
    // assigned before tracking starts or before any release.
    FunctionObject* f = PyObject_GC_New(FunctionObject, &FunctionType);
    if (f == nullptr) return nullptr;
    f->dict = nullptr;
    f->name = PyUnicode_FromString(kFuncName);
    f->qualname = PyUnicode_FromString(kFuncName);
    f->module = PyUnicode_FromString(kFuncName);
    f->doc = PyUnicode_FromString(kDocText);
    f->defaults = nullptr;
    f->kwdefaults = nullptr;
    f->annotations = nullptr;
    f->globals = g.ns;
    Py_XINCREF(f->globals);
    f->code = g.code;
    Py_XINCREF(f->code);
    PyObject* self = reinterpret_cast<PyObject*>(f);
    // Tracking waits until all slots hold null or a valid pointer, because a collection may
    // traverse the object from here on.
    PyObject_GC_Track(self);
    // The string results are checked together: once all slots are set, one Py_DECREF runs
    // function_dealloc, which copes with the null ones.
    if (f->name == nullptr || f->qualname == nullptr || f->module == nullptr || f->doc == nullptr) {
        Py_DECREF(self);
        return nullptr;
    }
    return self;
}

// Called by the initialisation once the defaults tuple exists.
void set_function_defaults(PyObject* fn, PyObject* defaults) {
    // Skips the tuple check of set_defaults, so the caller must pass a tuple or null; the slot
    // takes its own reference and the caller keeps its one.
    set_slot(&as_function(fn)->defaults, defaults);
}

}  // namespace quillmere
