// outside/call.h: late lookup of np/ga/time, positional calls and fixed-size unpacking
#pragma once

#include "module/state.h"

namespace quillmere {

// The module bound to `name` in the namespace, else among the built-ins, looked up now.
// A name found nowhere raises NameError "name '%U' is not defined".
Ref lookup_global(PyObject* name);

// `module.attr` with the module looked up now; the callee is fetched before any argument exists.
Ref fetch(PyObject* module_name, PyObject* attr);

// callee(args...) with positional arguments only.
template <class... A>
inline Ref call(PyObject* callee, A... args) {
    PyObject* argv[sizeof...(A) + 1] = {nullptr, args...};
    return Ref::steal(PyObject_Vectorcall(callee, argv + 1,
                                          sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

inline Ref call0(PyObject* callee) {
    return Ref::steal(PyObject_Vectorcall(callee, nullptr, 0, nullptr));
}

// Unpacks obj into exactly n items like the interpreter's sequence assignment: an exact tuple or
// list by its length, anything else by iteration.  Nothing is written to out unless all n items
// were obtained.
bool unpack(PyObject* obj, Py_ssize_t n, Ref* out);

// Cold paths shared by the body.
QM_NOINLINE void raise_unbound(const char* name);

}  // namespace quillmere
