// module/init.cpp: PyInit_quillmere, the module state, its shared constants and the namespace
#include "module/state.h"
#include "outside/numpy.h"

#include <cstdio>
#include <cstring>

namespace quillmere {

State g;

namespace {

PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "quillmere",  // m_name
    nullptr,      // m_doc: the module's __doc__ is None
    -1,           // m_size: the state is process-wide
    no_methods,   // m_methods: the callable is an object in the namespace
    nullptr, nullptr, nullptr, nullptr,
};

// The variables of the body, after the seventeen parameters: the co_varnames of __code__.
constexpr const char* kBodyVariables[] = {
    "aimfuc", "punishing", "NVAR", "pop_trace", "var_trace", "start_time", "index", "FieldDR", "Chrom",
    "LegV", "ObjV", "repnum", "ax", "gen", "badCounter", "SelCh", "LegVSel", "ObjVSel", "FitnV",
    "bestIdx", "feasible", "idx", "dis", "end_time", "times", "best_gen", "best_ObjV", "i",
};

// Stores a new reference in a state field, releasing what a failed earlier initialisation left.
bool keep(PyObject*& field, PyObject* value) {
    Py_XSETREF(field, value);
    return value != nullptr;
}

bool keep_interned(PyObject*& field, const char* text) {
    if (!keep(field, PyUnicode_InternFromString(text))) return false;
    return PyObject_Hash(field) != -1;  // str caches its hash
}

bool keep_text(PyObject*& field, const char* text) {
    if (!keep(field, PyUnicode_FromString(text))) return false;
    return PyObject_Hash(field) != -1;
}

// Build version against runtime version, both as the full "major.minor" text, so that 3.11 and
// 3.12 are told apart.  The warning is no error unless a filter turns it into one.
bool check_version() {
    char build[32];
    std::snprintf(build, sizeof build, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
    char runtime[32];
    const char* v = Py_GetVersion();
    size_t k = 0;
    int dots = 0;
    for (; v[k] != '\0' && k + 1 < sizeof runtime; ++k) {
        if (v[k] == '.') {
            if (++dots == 2) break;
        } else if (v[k] < '0' || v[k] > '9') {
            break;
        }
        runtime[k] = v[k];
    }
    runtime[k] = '\0';
    if (std::strcmp(build, runtime) == 0) return true;
    char message[200];
    std::snprintf(message, sizeof message,
                  "compiletime version %s of module '%.100s' does not match runtime version %s", build,
                  "quillmere", runtime);
    return PyErr_WarnEx(nullptr, message, 1) == 0;
}

bool make_names() {
    Names& n = g.names;
#define QM_MAKE(name) \
    if (!keep_interned(n.name, #name)) return false;
    QM_PARAMS(QM_MAKE)
    QM_NAMES(QM_MAKE)
#undef QM_MAKE
    PyObject* params[kNumParams] = {
#define QM_LIST(name) n.name,
        QM_PARAMS(QM_LIST)
#undef QM_LIST
    };
    for (int k = 0; k < kNumParams; ++k) g.params[k] = params[k];
    return true;
}

bool make_texts() {
    return keep_text(g.source_label, kSourceLabel) &&
           keep_text(g.no_feasible_text, "error: no feasible solution. (没找到可行解。)") &&
           keep_text(g.str_R, "R") && keep_text(g.str_I, "I") && keep_text(g.title_head, "子种群") &&
           keep_text(g.title_tail, "各代种群最优个体目标函数值") &&
           keep_text(g.label_mean, "种群个体平均目标函数值") &&
           keep_text(g.label_best, "种群最优个体目标函数值") &&
           keep_text(g.txt_best_obj, "最优的目标函数值为：") &&
           keep_text(g.txt_best_var, "最优的控制变量值为：") && keep_text(g.txt_gen_head, "最优的一代是第") &&
           keep_text(g.txt_gen_tail, "代") && keep_text(g.txt_time_head, "时间已过") &&
           keep_text(g.txt_time_tail, "秒");
}

bool make_numbers() {
    return keep(g.f0_5, PyFloat_FromDouble(0.5)) && keep(g.f0_01, PyFloat_FromDouble(0.01)) &&
           keep(g.i0, PyLong_FromLong(0)) && keep(g.i1, PyLong_FromLong(1)) && keep(g.i2, PyLong_FromLong(2)) &&
           keep(g.i10, PyLong_FromLong(10)) && keep(g.im1, PyLong_FromLong(-1));
}

// __code__ serves introspection only.  Compiling a stand-in definition gives a valid code object on
// every supported interpreter: the def sits on line 7 of the source label, and one chained
// assignment introduces the body's variables in their order.
PyObject* make_code() {
    char source[2048];
    size_t len = 0;
    auto put = [&](const char* s) {
        size_t k = std::strlen(s);
        if (len + k < sizeof source) {
            std::memcpy(source + len, s, k);
            len += k;
        }
    };
    put("\n\n\n\n\n\ndef quillmere(");
    for (int k = 0; k < kNumParams; ++k) {
        if (k > 0) put(", ");
        put(PyUnicode_AsUTF8(g.params[k]));
    }
    put("=1):\n    ");
    for (const char* name : kBodyVariables) {
        put(name);
        put(" = ");
    }
    put("None\n");
    source[len] = '\0';
    Ref module_code = Ref::steal(Py_CompileStringObject(source, g.source_label, Py_file_input, nullptr, 0));
    if (!module_code) return nullptr;
    Ref consts = Ref::steal(PyObject_GetAttrString(module_code.get(), "co_consts"));
    if (!consts) return nullptr;
    if (!PyTuple_Check(consts.get())) {
        PyErr_SetString(PyExc_SystemError, "init quillmere: no code constants");
        return nullptr;
    }
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(consts.get()); ++k) {
        PyObject* c = PyTuple_GET_ITEM(consts.get(), k);
        if (PyCode_Check(c)) {
            Py_INCREF(c);
            return c;
        }
    }
    PyErr_SetString(PyExc_SystemError, "init quillmere: no code object");
    return nullptr;
}

bool import_into(PyObject* import_name, PyObject* key) {
    Ref locals = Ref::steal(PyDict_New());
    if (!locals) return false;
    Ref fromlist = Ref::steal(PyList_New(0));
    if (!fromlist) return false;
    Ref mod = Ref::steal(PyImport_ImportModuleLevelObject(import_name, g.ns, locals.get(), fromlist.get(), 0));
    if (!mod) return false;
    return PyDict_SetItem(g.ns, key, mod.get()) == 0;
}

bool builtin(PyObject*& field, PyObject* name) {
    PyObject* v = PyObject_GetAttr(g.builtins, name);
    if (v == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        return false;
    }
    return keep(field, v);
}

QM_NOINLINE PyObject* fail_before_module() {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init quillmere");
    return nullptr;
}

QM_NOINLINE PyObject* fail_with_module(int line) {
    add_init_traceback(line);
    Py_CLEAR(g.module);
    return nullptr;
}

}  // namespace

}  // namespace quillmere

using namespace quillmere;

PyMODINIT_FUNC PyInit_quillmere(void) {
    // 1 - one module per process
    if (g.module != nullptr) {
        Py_INCREF(g.module);
        return g.module;
    }
    // 2 - version check
    if (!check_version()) return fail_before_module();
    // 3 - empty constants
    if (!keep(g.empty_tuple, PyTuple_New(0)) || !keep(g.empty_bytes, PyBytes_FromStringAndSize("", 0)) ||
        !keep(g.empty_str, PyUnicode_FromStringAndSize("", 0)))
        return fail_before_module();
    // 4 - the callable's type
    if (PyType_Ready(&FunctionType) < 0) return fail_before_module();
    // 5 - the module
    g.module = PyModule_Create2(&module_def, 1013);
    if (g.module == nullptr) return fail_before_module();
    // 6 - namespace and built-ins
    PyObject* ns = PyModule_GetDict(g.module);
    if (ns == nullptr) {
        Py_CLEAR(g.module);
        return fail_before_module();
    }
    Py_INCREF(ns);
    Py_XSETREF(g.ns, ns);
    PyObject* builtins = PyImport_AddModule("builtins");
    if (builtins == nullptr) return fail_with_module(1);
    Py_INCREF(builtins);
    Py_XSETREF(g.builtins, builtins);
    g.builtins_dict = PyModule_GetDict(builtins);
    if (g.builtins_dict == nullptr) return fail_with_module(1);
    // 7 - __builtins__ is the module itself
    if (PyObject_SetAttrString(g.module, "__builtins__", g.builtins) < 0) return fail_with_module(1);
    // 8 - names, texts, numbers
    if (!make_names() || !make_texts() || !make_numbers()) return fail_with_module(1);
    // 9 - the bare name in sys.modules, unless taken
    PyObject* modules = PyImport_GetModuleDict();
    if (modules == nullptr) return fail_with_module(1);
    {
        int has = PySequence_Contains(modules, g.names.quillmere);
        if (has < 0) return fail_with_module(1);
        if (has == 0 && PyObject_SetItem(modules, g.names.quillmere, g.module) < 0) return fail_with_module(1);
    }
    // 10 - built-ins taken once
    if (!builtin(g.range, g.names.range) || !builtin(g.runtime_error, g.names.RuntimeError))
        return fail_with_module(1);
    // 11 - index constants, the error's arguments, code object and defaults
    if (!keep(g.full_slice, PySlice_New(nullptr, nullptr, nullptr)) ||
        !keep(g.key_col0, PyTuple_Pack(2, g.full_slice, g.i0)) ||
        !keep(g.key_col1, PyTuple_Pack(2, g.full_slice, g.i1)) ||
        !keep(g.no_feasible_args, PyTuple_Pack(1, g.no_feasible_text)) || !keep(g.code, make_code()) ||
        !keep(g.defaults, PyTuple_Pack(1, g.i1)))
        return fail_with_module(1);
    // 12 to 14 - absolute imports
    if (!import_into(g.names.numpy, g.names.np)) return fail_with_module(3);
    capture_numpy(PyDict_GetItemWithError(g.ns, g.names.np));
    if (!import_into(g.names.morvex, g.names.ga)) return fail_with_module(4);
    if (!import_into(g.names.time, g.names.time)) return fail_with_module(5);
    // 15 - the callable
    {
        Ref fn = Ref::steal(make_function());
        if (!fn) return fail_with_module(7);
        set_function_defaults(fn.get(), g.defaults);
        if (PyDict_SetItem(g.ns, g.names.quillmere, fn.get()) < 0) return fail_with_module(7);
    }
    // 16 - __test__
    {
        Ref test = Ref::steal(PyDict_New());
        if (!test || PyDict_SetItem(g.ns, g.names.__test__, test.get()) < 0) return fail_with_module(1);
    }
    // 17
    Py_INCREF(g.module);
    return g.module;
}
