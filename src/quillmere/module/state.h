// module/state.h: the process-wide module state, every shared constant the binding and the body use
#pragma once

#include "module/ref.h"

namespace quillmere {

// The seventeen parameters, in parameter order (the binding relies on this order).
#define QM_PARAMS(X)                                                                             \
    X(AIM_M) X(AIM_F) X(PUN_M) X(PUN_F) X(FieldDRs) X(problem) X(maxormin) X(MAXGEN) X(NIND)     \
    X(SUBPOP) X(GGAP) X(selectStyle) X(recombinStyle) X(recopt) X(pm) X(distribute) X(drawing)

// Every other identifier used as a namespace key, import name or attribute name.
#define QM_NAMES(X)                                                                              \
    X(np) X(ga) X(time) X(quillmere) X(__test__) X(__builtins__) X(numpy) X(morvex)              \
    X(range) X(RuntimeError) X(print)                                                            \
    X(zeros) X(ones) X(vstack) X(hstack) X(where) X(argmax) X(argmin) X(argsort) X(diff) X(sum)  \
    X(max) X(min) X(exp) X(isnan) X(nan) X(all) X(nanargmin) X(nanargmax) X(nanmin) X(nanmax)    \
    X(shape)                                                                                     \
    X(crtrp) X(crtip) X(recombin) X(mutbga) X(mutgau) X(mutint) X(ranking) X(selecting)          \
    X(sgaplot) X(trcplot)                                                                        \
    X(concatenate) X(empty) X(add) X(reduce) X(ndarray) X(float64) X(fill) X(nonzero) X(ndim) X(item) X(take) X(dtype) X(size) X(flat)

constexpr int kNumParams = 17;
constexpr int kDrawing = 16;  // slot of the only parameter with a default

struct Names {
#define QM_FIELD(n) PyObject* n = nullptr;
    QM_PARAMS(QM_FIELD)
    QM_NAMES(QM_FIELD)
#undef QM_FIELD
};

// The source label, the file name of the callable's code object and of every traceback entry.
constexpr const char* kSourceLabel = "morvex\\quillmere";
constexpr const char* kFrameName = "quillmere.quillmere";
constexpr const char* kInitFrameName = "init quillmere";
constexpr const char* kFuncName = "quillmere";
constexpr int kFirstLine = 7;

struct State {
    PyObject* module = nullptr;    // null until an initialisation succeeded
    PyObject* ns = nullptr;        // module namespace (own reference)
    PyObject* builtins = nullptr;  // module builtins (own reference)
    PyObject* builtins_dict = nullptr;  // its namespace (borrowed from builtins)
    PyObject* range = nullptr;
    PyObject* runtime_error = nullptr;
    PyObject* print = nullptr;     // taken at the first print of any call

    Names names;
    PyObject* params[kNumParams] = {};  // the parameter names again, indexable

    // text constants (not interned)
    PyObject* source_label = nullptr;
    PyObject* no_feasible_text = nullptr;
    PyObject* str_R = nullptr;
    PyObject* str_I = nullptr;
    PyObject* title_head = nullptr;    // 子种群
    PyObject* title_tail = nullptr;    // 各代种群最优个体目标函数值
    PyObject* label_mean = nullptr;    // 种群个体平均目标函数值
    PyObject* label_best = nullptr;    // 种群最优个体目标函数值
    PyObject* txt_best_obj = nullptr;  // 最优的目标函数值为：
    PyObject* txt_best_var = nullptr;  // 最优的控制变量值为：
    PyObject* txt_gen_head = nullptr;  // 最优的一代是第
    PyObject* txt_gen_tail = nullptr;  // 代
    PyObject* txt_time_head = nullptr; // 时间已过
    PyObject* txt_time_tail = nullptr; // 秒

    // numeric constants
    PyObject* f0_5 = nullptr;
    PyObject* f0_01 = nullptr;
    PyObject* i0 = nullptr;
    PyObject* i1 = nullptr;
    PyObject* i2 = nullptr;
    PyObject* i10 = nullptr;
    PyObject* im1 = nullptr;

    // index constants
    PyObject* full_slice = nullptr;  // slice(None, None, None)
    PyObject* key_col0 = nullptr;    // (:, 0)
    PyObject* key_col1 = nullptr;    // (:, 1)

    PyObject* no_feasible_args = nullptr;  // ("error: no feasible solution. (没找到可行解。)",)

    PyObject* empty_tuple = nullptr;
    PyObject* empty_bytes = nullptr;
    PyObject* empty_str = nullptr;

    // NumPy's own functions as imported at initialisation (outside/numpy.cpp); null when absent.
    struct {
        PyObject* vstack = nullptr;
        PyObject* ones = nullptr;
        PyObject* argmax = nullptr;
        PyObject* sum = nullptr;
        PyObject* where = nullptr;
        PyObject* isnan = nullptr;
        PyObject* concatenate = nullptr;
        PyObject* empty = nullptr;
        PyObject* add_reduce = nullptr;
        PyTypeObject* ndarray = nullptr;
        PyTypeObject* float64 = nullptr;
        PyObject* float64_dtype = nullptr;  // np.dtype(np.float64)
    } numpy;

    PyObject* code = nullptr;      // the callable's __code__ (introspection only)
    PyObject* defaults = nullptr;  // (1,)
};

extern State g;

// module/function.cpp
extern PyTypeObject FunctionType;
PyObject* make_function();  // new reference
void set_function_defaults(PyObject* fn, PyObject* defaults);

// module/traceback.cpp: one entry under kFrameName / kInitFrameName at the given line
QM_NOINLINE void add_traceback(int line);
QM_NOINLINE void add_init_traceback(int line);

// template/setup.cpp: the body; params are the seventeen bound values in parameter order
PyObject* run_template(PyObject* const* params);

}  // namespace quillmere
