// convert.h: element conversions between a population's own dtype and the kernels' float64 / int64 work.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "numpy_api.h"

namespace morvex {

// Calls f(T()) with the C type of a bool or integer NumPy type number (bool for NPY_BOOL, since npy_bool
// is the same C type as npy_ubyte); returns false for any other type.
template <class F>
bool with_integer_type(int type, F &&f) {
    switch (type) {
        case NPY_BOOL: f(bool()); return true;  // NumPy bools are single bytes holding 0 or 1
        case NPY_BYTE: f(npy_byte()); return true;
        case NPY_UBYTE: f(npy_ubyte()); return true;
        case NPY_SHORT: f(npy_short()); return true;
        case NPY_USHORT: f(npy_ushort()); return true;
        case NPY_INT: f(npy_int()); return true;
        case NPY_UINT: f(npy_uint()); return true;
        case NPY_LONG: f(npy_long()); return true;
        case NPY_ULONG: f(npy_ulong()); return true;
        case NPY_LONGLONG: f(npy_longlong()); return true;
        case NPY_ULONGLONG: f(npy_ulonglong()); return true;
        default: return false;
    }
}

// The range of values an element of type T holds (bool: 0 and 1).
template <class T>
double lowest_value() {
    return std::is_same<T, bool>::value ? 0.0 : static_cast<double>(std::numeric_limits<T>::lowest());
}
template <class T>
double highest_value() {
    return std::is_same<T, bool>::value ? 1.0 : static_cast<double>(std::numeric_limits<T>::max());
}

// A rounded double as T, saturating at T's range (2^63 and 2^64 are exact doubles, so the
// comparisons below are exact; NaN gives 0).
template <class T>
T saturate(double v) {
    if (!(v == v)) return T(0);
    if (std::is_same<T, bool>::value) return static_cast<T>(v >= 0.5);
    const double lo = lowest_value<T>();
    if (v <= lo) return std::numeric_limits<T>::lowest();
    // highest_value<T>() of a 64-bit type rounds up to 2^63 or 2^64, one past the largest value.
    if (v >= highest_value<T>()) return std::numeric_limits<T>::max();
    return static_cast<T>(v);
}

}  // namespace morvex
