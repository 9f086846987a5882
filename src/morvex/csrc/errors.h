// errors.h: the bindings' error messages: formatting of values and shapes, and the raising helpers.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>

namespace morvex {

namespace nb = nanobind;

[[noreturn]] void value_error(const char *fmt, ...);
[[noreturn]] void type_error(const char *fmt, ...);

// Shortest text that reads back as v, as Python prints floats.
std::string num(double v);
std::string shape_text(int ndim, const Py_ssize_t *shape);
// repr(h), cut to 80 characters, followed by "of type T".
std::string describe(nb::handle h);

}  // namespace morvex
