// module.cpp: the nanobind bindings of morvex._kernels: convert arrays, check arguments, call the kernels.
//
// Every binding takes exact C-contiguous float64 / int64 (or, where elements are only moved, any
// numeric) arrays and plain Python int / float scalars. Anything else raises TypeError, on which the
// Python layer normalises the arguments and calls again; value errors are raised here, once.
#include <nanobind/nanobind.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "checks.h"
#include "kernels.h"
#include "operator.h"

namespace nb = nanobind;
using namespace nb::literals;
using namespace morvex;

namespace {

// ---- arrays ---------------------------------------------------------------------------------------

// The fast path takes exact arrays only; the Python layer catches this TypeError and calls again with
// normalised arguments, so its text is never shown for a well-formed call.
[[noreturn]] NB_NOINLINE void needs_conversion(const char *name) { type_error("%s needs conversion", name); }

void array_arg(nb::handle h, Array &a, const char *name) {
    if (!a.get(h)) needs_conversion(name);
}

void f64_arg(nb::handle h, Array &a, const char *name) {
    if (!a.get(h) || !a.is_f64()) needs_conversion(name);
}

nb::object new_matrix(size_t rows, size_t cols, nb::handle dtype, Array &out) {
    const size_t shape[2] = {rows, cols};
    return new_array(2, shape, dtype, out);
}

// Same rank, trailing shape and dtype as `like`, with `rows` rows.
nb::object rows_like(const Array &like, size_t rows, Array &out) {
    size_t shape[2] = {rows, 1};
    for (size_t d = 1; d < like.ndim(); ++d) shape[d] = static_cast<size_t>(like.shape(d));
    return new_array(like.ndim(), shape, like.dtype(), out);
}

// ---- operator tables (name -> operator), looked up once per call ------------------------------------

template <class Op>
struct Entry {
    const char *name;
    Op op;
};

const Entry<Crossover> crossovers[] = {
    {"xovsp", Crossover::SinglePoint}, {"xovdp", Crossover::TwoPoint}, {"xovud", Crossover::Uniform},
    {"xovsh", Crossover::Shuffle},     {"recdis", Crossover::Discrete}, {"recint", Crossover::Intermediate},
    {"reclin", Crossover::Line},       {"recsbx", Crossover::SBX},      {"recblx", Crossover::BLX},
};

const Entry<Selection> selections[] = {
    {"rws", Selection::Roulette},
    {"sus", Selection::Universal},
    {"tour", Selection::Tournament},
    {"etour", Selection::ElitistTournament},
};

template <class Op, size_t N>
NB_NOINLINE [[noreturn]] void unknown_name(nb::handle h, const char *param, const Entry<Op> (&table)[N]) {
    if (!PyUnicode_Check(h.ptr()))
        type_error("%s must be a str naming an operator, got %s of type %s", param, nb::repr(h).c_str(),
                   nb::type_name(h.type()).c_str());
    std::string valid;
    for (size_t i = 0; i < N; ++i) valid += std::string(i ? ", '" : "'") + table[i].name + "'";
    value_error("%s %s is not a known operator; valid names are %s", param, nb::repr(h).c_str(), valid.c_str());
}

template <class Op, size_t N>
Op lookup(nb::handle h, const char *param, const Entry<Op> (&table)[N]) {
    if (PyUnicode_Check(h.ptr())) {
        Py_ssize_t len = 0;
        const char *s = PyUnicode_AsUTF8AndSize(h.ptr(), &len);
        if (!s) throw nb::python_error();
        for (const auto &e : table)
            if (std::strlen(e.name) == static_cast<size_t>(len) && std::memcmp(e.name, s, len) == 0) return e.op;
    }
    unknown_name(h, param, table);
}

// ---- shared argument groups -------------------------------------------------------------------------

int64_t nind_arg(nb::handle h) {
    PyObject *o = h.ptr();
    if (!PyLong_Check(o) || PyBool_Check(o)) type_error("Nind must be a positive integer, got %s", nb::repr(h).c_str());
    const int64_t n = int_arg(h, "Nind");
    if (n < 1) value_error("Nind must be a positive integer, got %lld", (long long) n);
    return n;
}

double mutation_rate(nb::handle pm, int64_t nvar) {
    return pm.is_none() ? 1.0 / static_cast<double>(nvar) : probability_arg(pm, "pm");
}

double positive_arg(nb::handle h, const char *name) {
    const double v = real_arg(h, name);
    if (!(v > 0.0 && std::isfinite(v))) value_error("%s must be a finite number above 0, got %s", name, num(v).c_str());
    return v;
}

double non_negative_arg(nb::handle h, const char *name) {
    const double v = real_arg(h, name);
    if (!(v >= 0.0 && std::isfinite(v)))
        value_error("%s must be a finite number of at least 0, got %s", name, num(v).c_str());
    return v;
}

int precision_arg(nb::handle h) {
    const int64_t k = int_arg(h, "precision");
    if (k < 1 || k > 52) value_error("precision must be between 1 and 52, got %lld", (long long) k);
    return static_cast<int>(k);
}

[[noreturn]] NB_NOINLINE void nonfinite_gene(double v, int64_t flat, int64_t nvar) {
    value_error("Chrom must hold finite values, got %s in row %lld, column %lld", num(v).c_str(),
                (long long) (flat / nvar), (long long) (flat % nvar));
}

// ---- creation ---------------------------------------------------------------------------------------

nb::object py_crtrp(nb::handle Nind, nb::handle FieldDR_h) {
    const int64_t n = nind_arg(Nind);
    Array FieldDR;
    f64_arg(FieldDR_h, FieldDR, "FieldDR");
    Bounds b(FieldDR);
    bounds_arg(FieldDR, -1, false, b);
    Array out;
    nb::object result = new_matrix(n, b.nvar, float64_dtype(), out);
    Rng rng = keyed_rng();
    crtrp(rng, n, b.nvar, b.lower.data(), b.upper.data(), out.data<double>());
    return result;
}

nb::object py_crtip(nb::handle Nind, nb::handle FieldDR_h) {
    const int64_t n = nind_arg(Nind);
    Array FieldDR;
    f64_arg(FieldDR_h, FieldDR, "FieldDR");
    Bounds b(FieldDR);
    bounds_arg(FieldDR, -1, true, b);
    Scratch<int64_t> lo(b.nvar), hi(b.nvar);
    for (int64_t j = 0; j < b.nvar; ++j) {
        if (!(b.lower[j] >= -9223372036854775808.0 && b.upper[j] < 9223372036854775808.0))
            value_error("FieldDR column %lld: integer bounds must lie within the int64 range, got [%s, %s]",
                        (long long) j, num(b.lower[j]).c_str(), num(b.upper[j]).c_str());
        lo[j] = static_cast<int64_t>(b.lower[j]);
        hi[j] = static_cast<int64_t>(b.upper[j]);
    }
    Array out;
    nb::object result = new_matrix(n, b.nvar, int64_dtype(), out);
    Rng rng = keyed_rng();
    crtip(rng, n, b.nvar, lo.data(), hi.data(), out.data<int64_t>());
    return result;
}

// ---- crossover --------------------------------------------------------------------------------------

nb::object py_recombin(nb::handle REC_F, nb::handle Chrom_h, nb::handle RecOpt, nb::handle SUBPOP, nb::handle d,
                       nb::handle eta, nb::handle alpha) {
    const Crossover op = lookup(REC_F, "REC_F", crossovers);
    Array Chrom;
    array_arg(Chrom_h, Chrom, "Chrom");
    const Matrix m = matrix_arg(Chrom, "Chrom");
    if (m.rows == 0) value_error("Chrom must have at least one row, got shape (0, %lld)", (long long) m.cols);
    CrossoverParams par;
    par.prob = probability_arg(RecOpt, "RecOpt");
    const int64_t groups = subpop_arg(SUBPOP, m.rows, "Chrom");
    par.d = non_negative_arg(d, "d");
    par.eta = positive_arg(eta, "eta");
    par.alpha = non_negative_arg(alpha, "alpha");
    par.round = false;
    const size_t count = static_cast<size_t>(m.rows * m.cols);

    if (moves_genes(op)) {
        Array out;
        nb::object result = rows_like(Chrom, m.rows, out);
        Rng rng = keyed_rng();
        // Copies and crosses in one pass: a large population is read once.
        recombine_moving(rng, op, par, m.rows, m.cols, groups, Chrom.data(), out.data(), Chrom.itemsize());
        return result;
    }
    if (Chrom.is_f64()) {
        Array out;
        nb::object result = new_matrix(m.rows, m.cols, float64_dtype(), out);
        Rng rng = keyed_rng();
        recombine_arithmetic(rng, op, par, m.rows, m.cols, groups, Chrom.data<const double>(), out.data<double>());
        return result;
    }
    if (Chrom.is_i64()) {
        par.round = true;
        std::unique_ptr<double[]> work(new double[count ? 2 * count : 1]);
        double *parents = work.get(), *children = work.get() + count;
        const int64_t *src = Chrom.data<int64_t>();
        for (size_t i = 0; i < count; ++i) parents[i] = static_cast<double>(src[i]);
        Rng rng = keyed_rng();
        recombine_arithmetic(rng, op, par, m.rows, m.cols, groups, parents, children);
        Array out;
        nb::object result = new_matrix(m.rows, m.cols, int64_dtype(), out);
        int64_t *dst = out.data<int64_t>();
        for (size_t i = 0; i < count; ++i) dst[i] = saturate_i64(children[i]);
        return result;
    }
    // Other dtypes: the Python layer converts to float64 and back.
    needs_conversion("Chrom");
}

// ---- mutation ---------------------------------------------------------------------------------------

nb::object mutate(Mutation kind, nb::handle Chrom_h, nb::handle FieldDR_h, nb::handle pm, nb::handle spread,
                  nb::handle precision) {
    Array Chrom, FieldDR;
    array_arg(Chrom_h, Chrom, "Chrom");
    const bool int_dtype = Chrom.is_i64();
    if (!int_dtype && !Chrom.is_f64()) needs_conversion("Chrom");
    f64_arg(FieldDR_h, FieldDR, "FieldDR");
    const Matrix m = matrix_arg(Chrom, "Chrom");
    if (m.rows == 0) value_error("Chrom must have at least one row, got shape (0, %lld)", (long long) m.cols);
    MutationParams par;
    par.kind = kind;
    par.integer = int_dtype || kind == Mutation::Integer;
    Bounds b(FieldDR);
    bounds_arg(FieldDR, m.cols, par.integer, b);
    par.pm = mutation_rate(pm, m.cols);
    par.spread = positive_arg(spread, kind == Mutation::Gauss ? "sigma" : "scale");
    par.precision = kind == Mutation::Gauss ? 16 : precision_arg(precision);

    Array out;
    nb::object result = new_matrix(m.rows, m.cols, int_dtype ? int64_dtype() : float64_dtype(), out);
    Rng rng = keyed_rng();
    const int64_t nan_at =
        int_dtype ? morvex::mutate(rng, par, m.rows, m.cols, Chrom.data<const int64_t>(), b.lower.data(),
                                   b.upper.data(), out.data<int64_t>())
                  : morvex::mutate(rng, par, m.rows, m.cols, Chrom.data<const double>(), b.lower.data(),
                                   b.upper.data(), out.data<double>());
    if (nan_at >= 0) nonfinite_gene(Chrom.data<const double>()[nan_at], nan_at, m.cols);
    return result;
}

// ---- ranking ----------------------------------------------------------------------------------------

// LegV != 0, for any numeric dtype.
void feasibility(const Array &LegV, int64_t rows, uint8_t *f) {
    const uint8_t *p = LegV.data<const uint8_t>();
    if (LegV.is_f64()) {
        for (int64_t i = 0; i < rows; ++i) f[i] = reinterpret_cast<const double *>(p)[i] != 0.0;
    } else if (LegV.kind() == 'f' && LegV.itemsize() == 4) {
        for (int64_t i = 0; i < rows; ++i) f[i] = reinterpret_cast<const float *>(p)[i] != 0.0f;
    } else if (LegV.kind() != 'f') {
        const size_t item = LegV.itemsize();
        for (int64_t i = 0; i < rows; ++i) {
            uint8_t any = 0;
            for (size_t b = 0; b < item; ++b) any |= p[i * item + b];
            f[i] = any != 0;
        }
    } else {
        needs_conversion("LegV");
    }
}

nb::object py_ranking(nb::handle ObjV_h, nb::handle LegV_h, nb::handle RFun, nb::handle SUBPOP) {
    Array ObjV;
    f64_arg(ObjV_h, ObjV, "ObjV");
    const int64_t *s = ObjV.shape_ptr();
    if (!(ObjV.ndim() == 1 || (ObjV.ndim() == 2 && s[1] == 1)))
        value_error("ObjV must be a column (rows x 1), got shape %s", shape_text(ObjV.ndim(), s).c_str());
    const int64_t rows = s[0];
    if (rows == 0) value_error("ObjV must have at least one row, got shape %s", shape_text(ObjV.ndim(), s).c_str());
    const bool has_legv = !LegV_h.is_none();
    Scratch<uint8_t, 1024> feasible(has_legv ? rows : 0);
    if (has_legv) {
        Array LegV;
        array_arg(LegV_h, LegV, "LegV");
        column_arg(LegV, "LegV", rows, "ObjV");
        feasibility(LegV, rows, feasible.data());
    }
    double sp = 2.0;
    if (!RFun.is_none()) {
        sp = real_arg(RFun, "RFun");
        if (!(sp >= 1.0 && sp <= 2.0)) value_error("RFun must be in [1, 2], got %s", num(sp).c_str());
    }
    const int64_t groups = subpop_arg(SUBPOP, rows, "ObjV");
    Array out;
    nb::object result = new_matrix(rows, 1, float64_dtype(), out);
    ranking(rows, ObjV.data<double>(), has_legv ? feasible.data() : nullptr, sp, groups,
            out.data<double>());
    return result;
}

// ---- selection --------------------------------------------------------------------------------------

nb::object gather(const Array &src, const int64_t *idx, size_t count) {
    Array out;
    nb::object result = rows_like(src, count, out);
    size_t per_row = src.itemsize();
    for (size_t d = 1; d < src.ndim(); ++d) per_row *= static_cast<size_t>(src.shape(d));
    const uint8_t *from = src.data<const uint8_t>();
    uint8_t *to = out.data<uint8_t>();
    if (per_row == 8) {
        // A column of 8-byte values (ObjV, LegV): one load and one store per pick.
        for (size_t t = 0; t < count; ++t) std::memcpy(to + 8 * t, from + 8 * idx[t], 8);
    } else {
        for (size_t t = 0; t < count; ++t) std::memcpy(to + per_row * t, from + per_row * idx[t], per_row);
    }
    return result;
}

// One pass without early exits; the offending row is looked for only when there is one. The tests are
// made on the bits, into a word: floating-point comparisons that may meet NaN, or a bool gathered
// with &=, keep the compiler from vectorising the loop, and the bool was kept in memory, a store and
// a reload per row (1.7 us of a 1,000-row selection).
bool fitness_ok(const double *f, int64_t rows, bool proportional) {
    // As signed integers: a magnitude at or above kInfinity's is infinite or NaN (NaN above it), and the
    // negative doubles other than -0.0 (INT64_MIN) are below zero.
    constexpr int64_t kMagnitude = INT64_MAX, kInfinity = 0x7FF0000000000000ll;
    int64_t bad = 0;
    if (proportional) {  // NaN, infinite, or below zero
        for (int64_t i = 0; i < rows; ++i) {
            int64_t b;
            std::memcpy(&b, f + i, sizeof b);
            bad |= (b >= kInfinity) | ((b < 0) & (b != INT64_MIN));
        }
    } else {  // NaN
        for (int64_t i = 0; i < rows; ++i) {
            int64_t b;
            std::memcpy(&b, f + i, sizeof b);
            bad |= (b & kMagnitude) > kInfinity;
        }
    }
    return bad == 0;
}

[[noreturn]] NB_NOINLINE void bad_fitness(const double *f, int64_t rows, bool proportional) {
    for (int64_t i = 0; i < rows; ++i) {
        const double v = f[i];
        if (v != v) value_error("FitnV must not hold NaN, got NaN in row %lld", (long long) i);
        if (proportional && !(v >= 0.0 && v < INFINITY))
            value_error("FitnV must be finite and non-negative for proportional selection, got %s in row %lld",
                        num(v).c_str(), (long long) i);
    }
    throw std::logic_error("morvex: bad_fitness() found no offending row");
}

void aligned_arg(nb::handle h, Array &a, const char *name, int64_t rows) {
    array_arg(h, a, name);
    if (!(a.ndim() == 1 || a.ndim() == 2) || a.shape(0) != rows)
        value_error("%s has shape %s, expected %lld rows (the rows of Chrom)", name,
                    shape_text(a.ndim(), a.shape_ptr()).c_str(), (long long) rows);
}

nb::tuple py_selecting(nb::handle SEL_F, nb::handle Chrom_h, nb::handle FitnV_h, nb::handle GGAP,
                       nb::handle SUBPOP, nb::handle ObjV_h, nb::handle LegV_h, nb::handle tour_size) {
    const Selection op = lookup(SEL_F, "SEL_F", selections);
    Array Chrom, FitnV, ObjV, LegV;
    array_arg(Chrom_h, Chrom, "Chrom");
    const Matrix m = matrix_arg(Chrom, "Chrom");
    if (m.rows == 0) value_error("Chrom must have at least one row, got shape (0, %lld)", (long long) m.cols);
    f64_arg(FitnV_h, FitnV, "FitnV");
    column_arg(FitnV, "FitnV", m.rows, "Chrom");
    const double gap = non_negative_arg(GGAP, "GGAP");
    const int64_t groups = subpop_arg(SUBPOP, m.rows, "Chrom");
    const int64_t k = int_arg(tour_size, "tour_size");
    if (k < 1 || k > 1000000) value_error("tour_size must be between 1 and 1000000, got %lld", (long long) k);
    if (!ObjV_h.is_none()) aligned_arg(ObjV_h, ObjV, "ObjV", m.rows);
    if (!LegV_h.is_none()) aligned_arg(LegV_h, LegV, "LegV", m.rows);
    const double *f = FitnV.data<double>();
    const bool proportional = op == Selection::Roulette || op == Selection::Universal;
    if (!fitness_ok(f, m.rows, proportional)) bad_fitness(f, m.rows, proportional);
    const double want = std::floor(gap * static_cast<double>(m.rows) + 0.5);
    if (want > 1e12) value_error("GGAP is too large, got %s", num(gap).c_str());
    const size_t count = static_cast<size_t>(want);
    Scratch<int64_t, 256> idx(count);
    Rng rng = keyed_rng();
    select(rng, op, m.rows, f, groups, static_cast<int64_t>(want), static_cast<int>(k), idx.data());
    nb::object c = gather(Chrom, idx.data(), count);
    nb::object o = ObjV.valid() ? gather(ObjV, idx.data(), count) : nb::none();
    nb::object l = LegV.valid() ? gather(LegV, idx.data(), count) : nb::none();
    return nb::make_tuple(c, o, l);
}

// ---- the public operators' direct entries (slots in the order of the Python functions' parameters) ---

nb::object mutbga_body(nb::handle Chrom, nb::handle FieldDR, nb::handle pm, nb::handle scale, nb::handle precision) {
    return mutate(Mutation::Breeder, Chrom, FieldDR, pm, scale, precision);
}
nb::object mutgau_body(nb::handle Chrom, nb::handle FieldDR, nb::handle pm, nb::handle sigma) {
    return mutate(Mutation::Gauss, Chrom, FieldDR, pm, sigma, nb::none());
}
nb::object mutint_body(nb::handle Chrom, nb::handle FieldDR, nb::handle pm, nb::handle scale, nb::handle precision) {
    return mutate(Mutation::Integer, Chrom, FieldDR, pm, scale, precision);
}

const char *const crtrp_params[] = {"Nind", "FieldDR"};
const char *const recombin_params[] = {"REC_F", "Chrom", "RecOpt", "SUBPOP", "d", "eta", "alpha"};
const char *const mutbga_params[] = {"Chrom", "FieldDR", "pm", "scale", "precision"};
const char *const mutgau_params[] = {"Chrom", "FieldDR", "pm", "sigma"};
const char *const ranking_params[] = {"ObjV", "LegV", "RFun", "SUBPOP"};
const char *const selecting_params[] = {"SEL_F", "Chrom", "FitnV", "GGAP", "SUBPOP", "ObjV", "LegV", "tour_size"};

const FastOperator fast_operators[] = {
    {"crtrp", [](PyObject *const *a) { return py_crtrp(a[0], a[1]); }, 2, crtrp_params},
    {"crtip", [](PyObject *const *a) { return py_crtip(a[0], a[1]); }, 2, crtrp_params},
    {"recombin", [](PyObject *const *a) { return py_recombin(a[0], a[1], a[2], a[3], a[4], a[5], a[6]); }, 7,
     recombin_params},
    {"mutbga", [](PyObject *const *a) { return mutbga_body(a[0], a[1], a[2], a[3], a[4]); }, 5, mutbga_params},
    {"mutgau", [](PyObject *const *a) { return mutgau_body(a[0], a[1], a[2], a[3]); }, 4, mutgau_params},
    {"mutint", [](PyObject *const *a) { return mutint_body(a[0], a[1], a[2], a[3], a[4]); }, 5, mutbga_params},
    {"ranking", [](PyObject *const *a) { return py_ranking(a[0], a[1], a[2], a[3]); }, 4, ranking_params},
    {"selecting",
     [](PyObject *const *a) -> nb::object { return py_selecting(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]); },
     8, selecting_params},
};

nb::object fast_operator(nb::handle func, nb::handle module) {
    nb::object name = func.attr("__name__");
    if (PyUnicode_Check(name.ptr())) {
        const char *s = PyUnicode_AsUTF8(name.ptr());
        if (!s) throw nb::python_error();
        for (const auto &op : fast_operators)
            if (std::strcmp(op.name, s) == 0) return make_operator(func, op, module);
    }
    value_error("fast_operator(): no kernel for a function named %s", nb::repr(name).c_str());
}

}  // namespace

NB_MODULE(_kernels, mod) {
    mod.doc() = "C++ kernels of the morvex operators (called by the Python layer, which documents them).";
    init_arrays();
    mod.def("use_rng", &use_rng, "generator"_a, "capsule"_a, "lock"_a,
            "Make the kernels draw their keys from this generator's bit generator.");

    init_operator_type(mod);
    mod.def("fast_operator", &fast_operator, "func"_a, "module"_a,
            "The public operator for one of morvex._core's functions: binds the arguments in C and calls the "
            "kernel directly, handing the call to the function itself whenever the kernel cannot take it as is.");

    mod.def("crtrp", &py_crtrp, "Nind"_a, "FieldDR"_a);
    mod.def("crtip", &py_crtip, "Nind"_a, "FieldDR"_a);
    mod.def("recombin", &py_recombin, "REC_F"_a, "Chrom"_a, "RecOpt"_a, "SUBPOP"_a, "d"_a, "eta"_a, "alpha"_a);
    mod.def("mutbga", &mutbga_body, "Chrom"_a, "FieldDR"_a, "pm"_a.none(), "scale"_a, "precision"_a);
    mod.def("mutgau", &mutgau_body, "Chrom"_a, "FieldDR"_a, "pm"_a.none(), "sigma"_a);
    mod.def("mutint", &mutint_body, "Chrom"_a, "FieldDR"_a, "pm"_a.none(), "scale"_a, "precision"_a);
    mod.def("ranking", &py_ranking, "ObjV"_a, "LegV"_a.none(), "RFun"_a.none(), "SUBPOP"_a);
    mod.def("selecting", &py_selecting, "SEL_F"_a, "Chrom"_a, "FitnV"_a, "GGAP"_a, "SUBPOP"_a, "ObjV"_a.none(),
            "LegV"_a.none(), "tour_size"_a);
}
