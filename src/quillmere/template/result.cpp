// template/result.cpp: elapsed time, final plot, best generation, the report and the returned list
#include "template/body.h"

#include <initializer_list>

namespace quillmere {

namespace {

// One reduction of pop_trace[:, 1] (the column subscript taken afresh for each call).
Ref reduce_column(Locals& L, PyObject* op) {
    // An empty Ref means the fetch, the subscript or the call failed with the Python error set. No
    // line number is chosen here, because best_generation runs this for several statements and
    // maps each failure to its own line.
    Ref fn = fetch(g.names.np, op);
    if (!fn) return Ref();
    Ref column = Ref::steal(PyObject_GetItem(L.pop_trace.get(), g.key_col1));
    if (!column) return Ref();
    return call(fn.get(), column.get());
}

// The best generation among the recorded rows.  Rows a run never reached stay NaN and are passed
// over (nan-reductions); only when no row was recorded do the plain reductions run, so an empty
// column still fails with NumPy's own error and an all-NaN one yields NaN, the no-solution case.
int best_generation(Locals& L, PyObject* argop, PyObject* op, PyObject* nanargop, PyObject* nanop,
                    int line_test, int line_arg, int line_val, int line_nanarg, int line_nanval) {
    // Holds 1, 0 or -1: PyObject_IsTrue answers -1 on error, so the sign is checked before the
    // value is used as a flag.
    int unrecorded;
    {   // np.all(np.isnan(pop_trace[:, 1]))
        Ref all = fetch(g.names.np, g.names.all);
        if (!all) return line_test;
        Ref mask = reduce_column(L, g.names.isnan);
        if (!mask) return line_test;
        Ref r = call(all.get(), mask.get());
        if (!r) return line_test;
        unrecorded = PyObject_IsTrue(r.get());
        if (unrecorded < 0) return line_test;
    }
    if (unrecorded) {
        // With MAXGEN 0 the column is empty, np.all of nothing is True, and argop raises here, so
        // line_arg is reported. With every row NaN, argop returns index 0 and op returns NaN,
        // which result() then turns into the RuntimeError.
        L.best_gen = reduce_column(L, argop);
        if (!L.best_gen) return line_arg;
        L.best_ObjV = reduce_column(L, op);
        if (!L.best_ObjV) return line_val;
    } else {
        // For a minimised column [NaN, 5, 3, NaN] this gives best_gen 2 and best_ObjV 3. The plain
        // reductions would return NaN as the value.
        L.best_gen = reduce_column(L, nanargop);
        if (!L.best_gen) return line_nanarg;
        L.best_ObjV = reduce_column(L, nanop);
        if (!L.best_ObjV) return line_nanval;
    }
    return 0;
}

// print(obj): the built-in print, taken at the first print of any call, one argument.
int print_line(PyObject* obj, int line) {
    // Looked up once and kept in g, so a later rebinding of the built-in print is not noticed
    // here.
    if (g.print == nullptr) {
        PyObject* p = PyDict_GetItemWithError(g.builtins_dict, g.names.print);
        if (p == nullptr) {
            // A null result without an error means the key is absent. The NameError has to be
            // raised here, or the caller would return a failing line with no exception set.
            if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", g.names.print);
            return line;
        }
        // The dictionary lookup gives a borrowed reference, and g.print outlives this call, so it
        // needs its own.
        Py_INCREF(p);
        g.print = p;
    }
    Ref r = call(g.print, obj);
    return r ? 0 : line;
}

// Prints one tuple object, not several arguments, so the output shows parentheses and quoted
// strings. The items are borrowed from the caller and must not be null.
int print_tuple(int line, std::initializer_list<PyObject*> items) {
    Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    if (!t) return line;
    Py_ssize_t k = 0;
    for (PyObject* item : items) {
        // PyTuple_SET_ITEM takes over a reference, so each borrowed item gets an extra one first.
        Py_INCREF(item);
        PyTuple_SET_ITEM(t.get(), k++, item);
    }
    return print_line(t.get(), line);
}

QM_NOINLINE int no_feasible_solution() {
    PyErr_SetObject(g.runtime_error, g.no_feasible_args);
    return L_NO_FEASIBLE;
}

}  // namespace

// Returns 0 with out filled, or the failing statement's line with the Python error set. On success
// the traces and times are moved out of L, so L cannot be used for another report afterwards.
int result(Locals& L, Ref& out) {
    // 1 - the clock stops before plot and report
    {
        // Module and function share one name, hence the same key twice: time.time.
        Ref clock = fetch(g.names.time, g.names.time);
        if (!clock) return L_END_TIME;
        L.end_time = call0(clock.get());
        if (!L.end_time) return L_END_TIME;
    }
    L.times = Ref::steal(PyNumber_Subtract(L.end_time.get(), L.start_time.get()));
    if (!L.times) return L_TIMES;
    // 2 - final trace plot
    int draw = compare_true(L.drawing.get(), g.i0, Py_NE);
    if (draw < 0) return L_DRAWING_NONZERO;
    if (draw) {
        Ref trcplot = fetch(g.names.ga, g.names.trcplot);
        if (!trcplot) return L_TRCPLOT;
        Ref labels = Ref::steal(PyList_New(2));
        if (!labels) return L_TRCPLOT;
        Py_INCREF(g.label_mean);
        PyList_SET_ITEM(labels.get(), 0, g.label_mean);
        Py_INCREF(g.label_best);
        PyList_SET_ITEM(labels.get(), 1, g.label_best);
        Ref outer = Ref::steal(PyList_New(1));
        if (!outer) return L_TRCPLOT;
        // The outer list takes over the inner one, giving [[mean, best]]. Until this point labels
        // still owns its list, so a failed allocation of outer frees it.
        PyList_SET_ITEM(outer.get(), 0, labels.release());
        Ref r = call(trcplot.get(), L.pop_trace.get(), outer.get());
        if (!r) return L_TRCPLOT;
    }
    // 3 - best generation
    int minimise = compare_true(L.maxormin.get(), g.i1, Py_EQ);
    if (minimise < 0) return L_MAXORMIN_MIN;
    if (minimise) {
        if (int line = best_generation(L, g.names.argmin, g.names.min, g.names.nanargmin, g.names.nanmin,
                                       L_ALL_NAN_MIN, L_ARGMIN, L_MIN, L_NANARGMIN, L_NANMIN))
            return line;
    } else {
        // A maxormin that is neither 1 nor -1 is not rejected here. Both branches are skipped and
        // best_ObjV stays empty, which the next block reports.
        int maximise = compare_true(L.maxormin.get(), g.im1, Py_EQ);
        if (maximise < 0) return L_MAXORMIN_MAX;
        if (maximise) {
            if (int line = best_generation(L, g.names.argmax, g.names.max, g.names.nanargmax, g.names.nanmax,
                                           L_ALL_NAN_MAX, L_ARGMAX, L_MAX, L_NANARGMAX, L_NANMAX))
                return line;
        }
    }
    {   // if np.isnan(best_ObjV): raise RuntimeError(...)
        Ref isnan = fetch(g.names.np, g.names.isnan);
        if (!isnan) return L_ISNAN_BEST;
        // Reached with an empty value when, say, maxormin is 2. The test follows the fetch of
        // isnan because Python evaluates the callee before its argument, so a failing lookup of
        // isnan wins.
        if (!L.best_ObjV) {
            raise_unbound("best_ObjV");
            return L_ISNAN_BEST;
        }
        Ref r = call(isnan.get(), L.best_ObjV.get());
        if (!r) return L_ISNAN_BEST;
        int missing = PyObject_IsTrue(r.get());
        if (missing < 0) return L_ISNAN_BEST;
        if (missing) return no_feasible_solution();
    }
    // 4 - the report, 4 + NVAR lines
    if (int line = print_tuple(L_PRINT_BEST, {g.txt_best_obj, L.best_ObjV.get()})) return line;
    if (int line = print_line(g.txt_best_var, L_PRINT_HEADING)) return line;
    {
        Ref r = call(g.range, L.NVAR.get());
        if (!r) return L_VAR_LOOP;
        Ref it = Ref::steal(PyObject_GetIter(r.get()));
        if (!it) return L_VAR_LOOP;
        for (;;) {
            Ref i = Ref::steal(PyIter_Next(it.get()));
            // PyIter_Next returns null both at the end and on failure; only PyErr_Occurred tells
            // them apart.
            if (!i) {
                if (PyErr_Occurred()) return L_VAR_LOOP;
                break;
            }
            L.i = std::move(i);
            Ref key = key2(L.best_gen.get(), L.i.get());
            if (!key) return L_PRINT_VAR;
            Ref v = Ref::steal(PyObject_GetItem(L.var_trace.get(), key.get()));
            if (!v) return L_PRINT_VAR;
            if (int line = print_line(v.get(), L_PRINT_VAR)) return line;
        }
    }
    {
        // best_gen counts from 0 and the report from 1, so row 0 is printed as generation 1.
        Ref number = Ref::steal(PyNumber_Add(L.best_gen.get(), g.i1));
        if (!number) return L_PRINT_GEN;
        if (int line = print_tuple(L_PRINT_GEN, {g.txt_gen_head, number.get(), g.txt_gen_tail})) return line;
    }
    if (int line = print_tuple(L_PRINT_TIME, {g.txt_time_head, L.times.get(), g.txt_time_tail})) return line;
    // 5 - [pop_trace, var_trace, times]
    out = Ref::steal(PyList_New(3));
    if (!out) return L_RETURN;
    // PyList_SET_ITEM takes ownership, so release() hands over each reference without a count
    // change. This has to come after the last print, which still reads L.times.
    PyList_SET_ITEM(out.get(), 0, L.pop_trace.release());
    PyList_SET_ITEM(out.get(), 1, L.var_trace.release());
    PyList_SET_ITEM(out.get(), 2, L.times.release());
    return 0;
}

}  // namespace quillmere
