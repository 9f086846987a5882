// operator.h: the public operators as C objects that bind their arguments and call a kernel directly.
#pragma once

#include <nanobind/nanobind.h>

namespace morvex {

namespace nb = nanobind;

// A binding body called with every parameter in a slot, in the order of the documented Python
// function's parameters (positional ones, then keyword-only ones). Slots are borrowed references.
using FastEntry = nb::object (*)(PyObject *const *slots);

struct FastOperator {
    const char *name;  // the name of the documented Python function it stands for
    FastEntry entry;
    int slots;                   // number of parameters
    const char *const *params;   // their names, checked against the function's at creation
};

// Creates the type and adds it to the module as `Operator`; call once from the module's init.
void init_operator_type(nb::module_ &m);

// An operator object for `func` (a plain Python function with the parameters op.params, no *args or
// **kwargs): it calls op.entry with the bound arguments and falls back to `func` with the original
// arguments when it cannot bind them or when the entry raises TypeError. `module` becomes its
// __module__.
nb::object make_operator(nb::handle func, const FastOperator &op, nb::handle module);

}  // namespace morvex
