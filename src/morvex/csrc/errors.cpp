// errors.cpp: the bindings' error messages (cold paths only).
#include "errors.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace morvex {

namespace {
NB_NOINLINE std::string vformat(const char *fmt, va_list ap) {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    return buf;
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

std::string shape_text(int ndim, const Py_ssize_t *shape) {
    std::string s = "(";
    for (int i = 0; i < ndim; ++i) {
        if (i) s += ", ";
        s += std::to_string(static_cast<long long>(shape[i]));
    }
    if (ndim == 1) s += ",";
    return s + ")";
}

std::string describe(nb::handle h) {
    std::string r = nb::repr(h).c_str();
    if (r.size() > 80) r = r.substr(0, 77) + "...";
    return r + " of type " + nb::type_name(h.type()).c_str();
}

}  // namespace morvex
