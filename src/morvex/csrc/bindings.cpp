// bindings.cpp: the nanobind module morvex._kernels: one binding per operator, which normalises its
// arguments once (args.h), keys its stream from its generator (generator.h) and calls its kernel once.
#define MORVEX_IMPORT_ARRAY
#include "numpy_api.h"

#include <nanobind/nanobind.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

#include "args.h"
#include "convert.h"
#include "gather.h"
#include "generator.h"
#include "kernels.h"
#include "engine_bindings.h"
#include "permutation_bindings.h"
#include "operator_names.h"
#include "unlocked.h"

namespace nb = nanobind;
using namespace nb::literals;
using namespace morvex;

namespace {

const auto &crossovers = crossover_names;
const auto &selections = selection_names;

int64_t nind_arg(nb::handle h) {
    const int64_t n = int_arg(h, "Nind");
    if (n < 1) value_error("Nind must be a positive integer, got %lld", (long long) n);
    return n;
}

std::string dtype_text(const Array &a) {
    return nb::str(nb::handle(reinterpret_cast<PyObject *>(a.descr()))).c_str();
}

// Arithmetic on genes is done in float64 (or int64); other float widths have no exact C type here.
[[noreturn]] NB_NOINLINE void unsupported_float(const Array &a, const char *what) {
    type_error("Chrom must have dtype float64, float32 or a bool or integer dtype for %s, got dtype %s", what,
               dtype_text(a).c_str());
}

// uint64 genes are worked on as int64.
template <class T>
void check_int64_range(const T *v, int64_t count, int64_t cols) {
    if (!std::is_same<T, npy_ulonglong>::value && !(std::is_same<T, npy_ulong>::value && sizeof(T) == 8)) return;
    for (int64_t i = 0; i < count; ++i)
        if (static_cast<uint64_t>(v[i]) > static_cast<uint64_t>(INT64_MAX))
            value_error("Chrom holds %llu in row %lld, column %lld; unsigned values above 2**63 - 1 are not supported "
                        "by the arithmetic operators",
                        (unsigned long long) v[i], (long long) (i / cols), (long long) (i % cols));
}

// ---- creation

nb::object py_crtrp(nb::handle Nind, nb::handle FieldDR_h, nb::handle rng) {
    const int64_t n = nind_arg(Nind);
    const Array FieldDR = float64_array(FieldDR_h, "FieldDR");
    const Bounds b = bounds_arg(FieldDR, -1, false);
    const Py_ssize_t shape[2] = {n, b.nvar};
    Array out = new_array(2, shape, NPY_DOUBLE);
    const SourceRef src = source_of(rng);
    Rng r = keyed(*src);
    {
        Unlocked u(n * b.nvar);
        crtrp(r, n, b.nvar, b.lower.data(), b.upper.data(), out.data<double>());
    }
    return out.release();
}

nb::object py_crtip(nb::handle Nind, nb::handle FieldDR_h, nb::handle rng) {
    const int64_t n = nind_arg(Nind);
    const Array FieldDR = float64_array(FieldDR_h, "FieldDR");
    const Bounds b = bounds_arg(FieldDR, -1, true);
    std::vector<int64_t> lo(b.nvar), hi(b.nvar);
    for (int64_t j = 0; j < b.nvar; ++j) {
        if (!(b.lower[j] >= -9223372036854775808.0 && b.upper[j] < 9223372036854775808.0))
            value_error("FieldDR column %lld: integer bounds must lie within the int64 range, got [%s, %s]",
                        (long long) j, num(b.lower[j]).c_str(), num(b.upper[j]).c_str());
        lo[j] = static_cast<int64_t>(b.lower[j]);
        hi[j] = static_cast<int64_t>(b.upper[j]);
    }
    const Py_ssize_t shape[2] = {n, b.nvar};
    Array out = new_array(2, shape, NPY_INT64);
    const SourceRef src = source_of(rng);
    Rng r = keyed(*src);
    {
        Unlocked u(n * b.nvar);
        crtip(r, n, b.nvar, lo.data(), hi.data(), out.data<int64_t>());
    }
    return out.release();
}

// ---- crossover

template <class T>
nb::object cross_integer(Rng &r, Crossover op, const CrossoverParams &par, const Array &X, Matrix m,
                         int64_t groups) {
    const int64_t count = m.rows * m.cols;
    const T *src = X.data<const T>();
    check_int64_range(src, count, m.cols);
    std::vector<double> in(static_cast<size_t>(count)), work(static_cast<size_t>(count));
    Array out = new_array(2, X.shape(), X.descr());
    T *dst = out.data<T>();
    Unlocked u(count);
    for (int64_t i = 0; i < count; ++i) in[i] = static_cast<double>(src[i]);
    recombine_arithmetic(r, op, par, m.rows, m.cols, groups, in.data(), work.data());
    for (int64_t i = 0; i < count; ++i) dst[i] = saturate<T>(work[i]);
    return out.release();
}

nb::object py_recombin(nb::handle REC_F, nb::handle Chrom_h, nb::handle RecOpt, nb::handle SUBPOP, nb::handle d,
                       nb::handle eta, nb::handle alpha, nb::handle rng) {
    const Crossover op = lookup(REC_F, "REC_F", crossovers);
    const Array X = numeric_array(Chrom_h, "Chrom");
    const Matrix m = population_arg(X, "Chrom");
    CrossoverParams par;
    par.prob = probability_arg(RecOpt, "RecOpt");
    const int64_t groups = subpop_arg(SUBPOP, m.rows, "Chrom");
    par.d = non_negative_arg(d, "d");
    par.eta = positive_arg(eta, "eta");
    par.alpha = non_negative_arg(alpha, "alpha");
    par.round = false;
    const int64_t count = m.rows * m.cols;

    if (moves_genes(op)) {
        Array out = new_array(2, X.shape(), X.descr());
        const SourceRef src = source_of(rng);
        Rng r = keyed(*src);
        Unlocked u(count);
        recombine_moving(r, op, par, m.rows, m.cols, groups, X.data(), out.data(), X.itemsize());
        return out.release();
    }
    if (X.type() == NPY_DOUBLE) {
        Array out = new_array(2, X.shape(), NPY_DOUBLE);
        const SourceRef src = source_of(rng);
        Rng r = keyed(*src);
        Unlocked u(count);
        recombine_arithmetic(r, op, par, m.rows, m.cols, groups, X.data<const double>(), out.data<double>());
        return out.release();
    }
    if (X.type() == NPY_FLOAT) {
        std::vector<double> in(static_cast<size_t>(count)), work(static_cast<size_t>(count));
        Array out = new_array(2, X.shape(), NPY_FLOAT);
        const SourceRef src = source_of(rng);
        Rng r = keyed(*src);
        Unlocked u(count);
        const float *from = X.data<const float>();
        for (int64_t i = 0; i < count; ++i) in[i] = from[i];
        recombine_arithmetic(r, op, par, m.rows, m.cols, groups, in.data(), work.data());
        // Children beyond float32's range saturate; infinities and NaN stay as they are.
        float *to = out.data<float>();
        for (int64_t i = 0; i < count; ++i) {
            const double v = work[i];
            to[i] = std::isfinite(v) ? static_cast<float>(std::min(std::max(v, -double(FLT_MAX)), double(FLT_MAX)))
                                     : static_cast<float>(v);
        }
        return out.release();
    }
    par.round = true;
    nb::object result;
    const bool integer = with_integer_type(X.type(), [&](auto t) {
        using T = decltype(t);
        const SourceRef src = source_of(rng);
        Rng r = keyed(*src);
        result = cross_integer<T>(r, op, par, X, m, groups);
    });
    if (!integer) unsupported_float(X, "an arithmetic crossover");
    return result;
}

// ---- mutation

[[noreturn]] NB_NOINLINE void nonfinite_gene(double v, int64_t flat, int64_t nvar) {
    value_error("Chrom must hold finite values, got %s in row %lld, column %lld", num(v).c_str(),
                (long long) (flat / nvar), (long long) (flat % nvar));
}

[[noreturn]] NB_NOINLINE void no_value_of_dtype(const Array &X, int64_t j, double lo, double hi) {
    value_error("FieldDR column %lld holds no value of Chrom's dtype %s: [%s, %s]", (long long) j,
                dtype_text(X).c_str(), num(lo).c_str(), num(hi).c_str());
}

// The bounds narrowed to the values an element of X's dtype can hold: results are computed within the
// full bounds (whose width sets the step sizes) and brought back inside these.
Bounds narrowed_to(double lowest, double highest, const Array &X, const Bounds &b) {
    Bounds n = b;
    for (int64_t j = 0; j < b.nvar; ++j) {
        n.lower[j] = std::max(b.lower[j], lowest);
        n.upper[j] = std::min(b.upper[j], highest);
        if (n.lower[j] > n.upper[j]) no_value_of_dtype(X, j, b.lower[j], b.upper[j]);
    }
    return n;
}

// The smallest float32 at or above v, and the largest at or below it (v within float32's range).
double float32_up(double v) {
    float f = static_cast<float>(v);
    if (static_cast<double>(f) < v) f = std::nextafter(f, FLT_MAX);
    return f;
}
double float32_down(double v) {
    float f = static_cast<float>(v);
    if (static_cast<double>(f) > v) f = std::nextafter(f, -FLT_MAX);
    return f;
}

Bounds narrowed_to_float32(const Array &X, const Bounds &b) {
    Bounds n = b;
    for (int64_t j = 0; j < b.nvar; ++j) {
        const double lo = b.lower[j], hi = b.upper[j];
        if (lo > double(FLT_MAX) || hi < -double(FLT_MAX)) no_value_of_dtype(X, j, lo, hi);
        n.lower[j] = float32_up(std::max(lo, -double(FLT_MAX)));
        n.upper[j] = float32_down(std::min(hi, double(FLT_MAX)));
        if (n.lower[j] > n.upper[j]) no_value_of_dtype(X, j, lo, hi);
    }
    return n;
}

nb::object py_mutate(Mutation kind, nb::handle Chrom_h, nb::handle FieldDR_h, nb::handle pm, nb::handle spread,
                     nb::handle precision, nb::handle rng) {
    const Array X = numeric_array(Chrom_h, "Chrom");
    const Array FieldDR = float64_array(FieldDR_h, "FieldDR");
    const Matrix m = population_arg(X, "Chrom");
    const char k = X.kind();
    const bool float_work = k == 'f';
    if (float_work && X.type() != NPY_DOUBLE && X.type() != NPY_FLOAT) unsupported_float(X, "a mutation");
    MutationParams par;
    par.kind = kind;
    par.integer = !float_work || kind == Mutation::Integer;
    Bounds b = bounds_arg(FieldDR, m.cols, par.integer);
    par.pm = pm.is_none() ? 1.0 / static_cast<double>(m.cols) : probability_arg(pm, "pm");
    par.spread = positive_arg(spread, kind == Mutation::Gauss ? "sigma" : "scale");
    par.precision = 16;
    if (kind != Mutation::Gauss) {
        const int64_t p = int_arg(precision, "precision");
        if (p < 1 || p > 52) value_error("precision must be between 1 and 52, got %lld", (long long) p);
        par.precision = static_cast<int>(p);
    }
    const int64_t count = m.rows * m.cols;
    Array out = new_array(2, X.shape(), X.descr());

    if (X.type() == NPY_DOUBLE || X.type() == NPY_FLOAT) {
        const bool f64 = X.type() == NPY_DOUBLE;
        const Bounds inside = f64 ? Bounds() : narrowed_to_float32(X, b);
        std::vector<double> in(f64 ? 0 : static_cast<size_t>(count)), work(f64 ? 0 : static_cast<size_t>(count));
        const SourceRef src = source_of(rng);
        Rng r = keyed(*src);
        int64_t bad;
        {
            Unlocked u(count);
            if (f64) {
                bad = mutate(r, par, m.rows, m.cols, X.data<const double>(), b.lower.data(), b.upper.data(),
                             out.data<double>());
            } else {
                const float *from = X.data<const float>();
                for (int64_t i = 0; i < count; ++i) in[i] = from[i];
                bad = mutate(r, par, m.rows, m.cols, in.data(), b.lower.data(), b.upper.data(), work.data());
                float *to = out.data<float>();
                if (bad < 0)
                    for (int64_t i = 0; i < count; ++i) {
                        const int64_t j = i % m.cols;
                        to[i] = static_cast<float>(std::min(std::max(work[i], inside.lower[j]), inside.upper[j]));
                    }
            }
        }
        if (bad >= 0) nonfinite_gene(f64 ? X.data<const double>()[bad] : in[bad], bad, m.cols);
        return out.release();
    }
    if (X.type() == NPY_INT64) {
        const SourceRef src = source_of(rng);
        Rng r = keyed(*src);
        Unlocked u(count);
        mutate(r, par, m.rows, m.cols, X.data<const int64_t>(), b.lower.data(), b.upper.data(), out.data<int64_t>());
        return out.release();
    }
    with_integer_type(X.type(), [&](auto t) {
        using T = decltype(t);
        const T *from = X.data<const T>();
        check_int64_range(from, count, m.cols);
        // uint64 genes are worked on as int64, whose range bounds them here.
        const Bounds inside = narrowed_to(lowest_value<T>(), std::min(highest_value<T>(), 9223372036854774784.0), X, b);
        std::vector<int64_t> in(static_cast<size_t>(count)), work(static_cast<size_t>(count));
        const SourceRef src = source_of(rng);
        Rng r = keyed(*src);
        Unlocked u(count);
        for (int64_t i = 0; i < count; ++i) in[i] = static_cast<int64_t>(from[i]);
        mutate(r, par, m.rows, m.cols, in.data(), b.lower.data(), b.upper.data(), work.data());
        T *to = out.data<T>();
        for (int64_t i = 0; i < count; ++i) {
            const int64_t j = i % m.cols;
            to[i] = saturate<T>(std::min(std::max(static_cast<double>(work[i]), inside.lower[j]), inside.upper[j]));
        }
    });
    return out.release();
}

nb::object py_mutbga(nb::handle Chrom, nb::handle FieldDR, nb::handle pm, nb::handle scale, nb::handle precision,
                     nb::handle rng) {
    return py_mutate(Mutation::Breeder, Chrom, FieldDR, pm, scale, precision, rng);
}
nb::object py_mutgau(nb::handle Chrom, nb::handle FieldDR, nb::handle pm, nb::handle sigma, nb::handle rng) {
    return py_mutate(Mutation::Gauss, Chrom, FieldDR, pm, sigma, nb::none(), rng);
}
nb::object py_mutint(nb::handle Chrom, nb::handle FieldDR, nb::handle pm, nb::handle scale, nb::handle precision,
                     nb::handle rng) {
    return py_mutate(Mutation::Integer, Chrom, FieldDR, pm, scale, precision, rng);
}

// ---- ranking

nb::object py_ranking(nb::handle ObjV_h, nb::handle LegV_h, nb::handle RFun, nb::handle SUBPOP, nb::handle CV_h,
                      nb::handle rule_h, nb::handle eps_h, nb::handle pf_h, nb::handle rng) {
    const Array ObjV = float64_array(ObjV_h, "ObjV");
    if (!(ObjV.ndim() == 1 || (ObjV.ndim() == 2 && ObjV.shape(1) == 1)))
        value_error("ObjV must be a column (rows x 1), got shape %s", shape_text(ObjV.ndim(), ObjV.shape()).c_str());
    const int64_t rows = ObjV.shape(0);
    if (rows == 0)
        value_error("ObjV must have at least one row, got shape %s", shape_text(ObjV.ndim(), ObjV.shape()).c_str());
    Array LegV;
    if (!LegV_h.is_none()) {
        LegV = truth_array(LegV_h, "LegV");
        column_arg(LegV, "LegV", rows, "ObjV");
    }
    double sp = 2.0;
    if (!RFun.is_none()) {
        sp = real_arg(RFun, "RFun");
        if (!(sp >= 1.0 && sp <= 2.0)) value_error("RFun must be in [1, 2], got %s", num(sp).c_str());
    }
    const int64_t groups = subpop_arg(SUBPOP, rows, "ObjV");
    const ConstraintRule rule = lookup(rule_h, "rule", constraint_rule_names);
    const double eps = eps_h.is_none() ? 0.0 : non_negative_arg(eps_h, "eps");
    const double pf = pf_h.is_none() ? 0.45 : probability_arg(pf_h, "pf");
    if (eps != 0.0 && rule != ConstraintRule::Epsilon)
        value_error("eps needs rule='epsilon', got eps=%s", num(eps).c_str());
    if (!pf_h.is_none() && rule != ConstraintRule::Stochastic)
        value_error("pf needs rule='stochastic', got pf=%s", num(pf).c_str());
    if (!rng.is_none() && rule != ConstraintRule::Stochastic)
        value_error("rng needs rule='stochastic'; the other rules draw nothing");
    Array CV;
    if (!CV_h.is_none()) {
        CV = float64_array(CV_h, "CV");
        column_arg(CV, "CV", rows, "ObjV");
        violation_check(CV.data<const double>(), rows, "CV");
    } else if (rule != ConstraintRule::Feasibility) {
        value_error("rule='%s' needs a violation column CV", rule == ConstraintRule::Epsilon ? "epsilon" : "stochastic");
    }
    const Py_ssize_t shape[2] = {rows, 1};
    Array out = new_array(2, shape, NPY_DOUBLE);
    const uint8_t *legal = LegV ? LegV.data<const uint8_t>() : nullptr;
    if (CV && rule == ConstraintRule::Stochastic) {
        const SourceRef src = source_of(rng);
        Rng r = keyed(*src);
        Unlocked u(rows);
        stochastic_ranking(r, rows, ObjV.data<const double>(), legal, CV.data<const double>(), pf, sp, groups,
                           out.data<double>());
        return out.release();
    }
    Unlocked u(rows);
    if (CV) {
        constrained_ranking(rows, ObjV.data<const double>(), legal, CV.data<const double>(), eps, sp, groups,
                            out.data<double>());
        return out.release();
    }
    ranking(rows, ObjV.data<const double>(), LegV ? LegV.data<const uint8_t>() : nullptr, sp, groups,
            out.data<double>());
    return out.release();
}

// ---- selection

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

bool fitness_ok(const double *f, int64_t rows, bool proportional) {
    bool ok = true;
    if (proportional) {
        for (int64_t i = 0; i < rows; ++i) ok &= f[i] >= 0.0 && f[i] < INFINITY;
    } else {
        for (int64_t i = 0; i < rows; ++i) ok &= f[i] == f[i];
    }
    return ok;
}

Array aligned_arg(nb::handle h, const char *name, int64_t rows) {
    Array a = numeric_array(h, name);
    if (!(a.ndim() == 1 || a.ndim() == 2) || a.shape(0) != rows)
        value_error("%s has shape %s, expected %lld rows (the rows of Chrom)", name,
                    shape_text(a.ndim(), a.shape()).c_str(), (long long) rows);
    return a;
}

// The rows idx of src, as a new array of src's dtype and trailing shape.
nb::object gathered(const Array &src, const std::vector<int64_t> &idx) {
    Py_ssize_t shape[2] = {static_cast<Py_ssize_t>(idx.size()), src.ndim() == 2 ? src.shape(1) : 1};
    Array out = new_array(src.ndim(), shape, src.descr());
    const size_t row_bytes = src.itemsize() * static_cast<size_t>(src.ndim() == 2 ? src.shape(1) : 1);
    Unlocked u(static_cast<int64_t>(idx.size()) * (src.ndim() == 2 ? src.shape(1) : 1));
    gather_rows(src.data(), row_bytes, idx.data(), idx.size(), out.data());
    return out.release();
}

nb::tuple py_selecting(nb::handle SEL_F, nb::handle Chrom_h, nb::handle FitnV_h, nb::handle GGAP, nb::handle SUBPOP,
                       nb::handle ObjV_h, nb::handle LegV_h, nb::handle tour_size, nb::handle rng) {
    const Selection op = lookup(SEL_F, "SEL_F", selections);
    const Array X = numeric_array(Chrom_h, "Chrom");
    const Matrix m = population_arg(X, "Chrom");
    const Array FitnV = float64_array(FitnV_h, "FitnV");
    column_arg(FitnV, "FitnV", m.rows, "Chrom");
    const double gap = non_negative_arg(GGAP, "GGAP");
    const int64_t groups = subpop_arg(SUBPOP, m.rows, "Chrom");
    const int64_t k = int_arg(tour_size, "tour_size");
    if (k < 1 || k > 1000000) value_error("tour_size must be between 1 and 1000000, got %lld", (long long) k);
    Array ObjV, LegV;
    if (!ObjV_h.is_none()) ObjV = aligned_arg(ObjV_h, "ObjV", m.rows);
    if (!LegV_h.is_none()) LegV = aligned_arg(LegV_h, "LegV", m.rows);
    const double *f = FitnV.data<const double>();
    const bool proportional = op == Selection::Roulette || op == Selection::Universal;
    if (!fitness_ok(f, m.rows, proportional)) bad_fitness(f, m.rows, proportional);
    const double want = std::floor(gap * static_cast<double>(m.rows) + 0.5);
    if (want > 1e12) value_error("GGAP is too large, got %s", num(gap).c_str());
    std::vector<int64_t> idx(static_cast<size_t>(want));
    const SourceRef src = source_of(rng);
    Rng r = keyed(*src);
    {
        Unlocked u(m.rows);
        select(r, op, m.rows, f, groups, static_cast<int64_t>(want), static_cast<int>(k), idx.data());
    }
    nb::object c = gathered(X, idx);
    nb::object o = ObjV ? gathered(ObjV, idx) : nb::none();
    nb::object l = LegV ? gathered(LegV, idx) : nb::none();
    return nb::make_tuple(c, o, l);
}

}  // namespace

NB_MODULE(_kernels, mod) {
    mod.doc() = "C++ kernels of the morvex operators (called by morvex._core, which documents them).";
    if (_import_array() < 0) throw nb::python_error();
    init_generators();

    mod.def("set_library_generator", &set_library_generator, "generator"_a);
    mod.def("library_generator", &library_generator);
    mod.def("release_threshold", []() { return kReleaseFrom; });

    mod.def("crtrp", &py_crtrp, "Nind"_a, "FieldDR"_a, "rng"_a.none());
    mod.def("crtip", &py_crtip, "Nind"_a, "FieldDR"_a, "rng"_a.none());
    mod.def("recombin", &py_recombin, "REC_F"_a, "Chrom"_a, "RecOpt"_a, "SUBPOP"_a, "d"_a, "eta"_a, "alpha"_a,
            "rng"_a.none());
    mod.def("mutbga", &py_mutbga, "Chrom"_a, "FieldDR"_a, "pm"_a.none(), "scale"_a, "precision"_a, "rng"_a.none());
    mod.def("mutgau", &py_mutgau, "Chrom"_a, "FieldDR"_a, "pm"_a.none(), "sigma"_a, "rng"_a.none());
    mod.def("mutint", &py_mutint, "Chrom"_a, "FieldDR"_a, "pm"_a.none(), "scale"_a, "precision"_a, "rng"_a.none());
    mod.def("ranking", &py_ranking, "ObjV"_a, "LegV"_a.none(), "RFun"_a.none(), "SUBPOP"_a, "CV"_a.none() = nb::none(),
            "rule"_a = "feasibility", "eps"_a.none() = nb::none(), "pf"_a.none() = nb::none(),
            "rng"_a.none() = nb::none());
    mod.def("selecting", &py_selecting, "SEL_F"_a, "Chrom"_a, "FitnV"_a, "GGAP"_a, "SUBPOP"_a, "ObjV"_a.none(),
            "LegV"_a.none(), "tour_size"_a, "rng"_a.none());
    bind_permutation(mod);
    bind_engine(mod);
}
