// template/setup.cpp: set-up of one call, the subpopulation loop and each subpopulation's first evaluation
#include "template/body.h"
#include "outside/memory.h"

namespace quillmere {

// Runs once per call. What it stores, including both traces, is shared by all subpopulations and
// is not reset between them. Returns 0, or the failing line with the Python error set.
int setup(Locals& L) {
    L.GGAP = Ref::borrow(g.f0_5);  // the caller's generation gap is accepted and ignored

    L.aimfuc = Ref::steal(PyObject_GetAttr(L.AIM_M.get(), L.AIM_F.get()));
    if (!L.aimfuc) return L_AIMFUC;
    // With PUN_F None, PUN_M is never touched and punishing stays empty.
    if (L.PUN_F.get() != Py_None) {
        L.punishing = Ref::steal(PyObject_GetAttr(L.PUN_M.get(), L.PUN_F.get()));
        if (!L.punishing) return L_PUNISHING;
    }

    {   // NVAR = FieldDRs[0].shape[1]
        // Only the first field descriptor sets NVAR, and so the width of var_trace. An empty
        // FieldDRs already fails here, before the subpopulation loop.
        Ref first = Ref::steal(PyObject_GetItem(L.FieldDRs.get(), g.i0));
        if (!first) return L_NVAR;
        Ref shape = Ref::steal(PyObject_GetAttr(first.get(), g.names.shape));
        if (!shape) return L_NVAR;
        L.NVAR = Ref::steal(PyObject_GetItem(shape.get(), g.i1));
        if (!L.NVAR) return L_NVAR;
    }
    {   // pop_trace = np.zeros((MAXGEN, 2)) * np.nan
        Ref zeros = fetch(g.names.np, g.names.zeros);
        if (!zeros) return L_POP_TRACE;
        Ref dims = key2(L.MAXGEN.get(), g.i2);
        if (!dims) return L_POP_TRACE;
        Ref z = call(zeros.get(), dims.get());
        if (!z) return L_POP_TRACE;
        Ref nan = fetch(g.names.np, g.names.nan);
        if (!nan) return L_POP_TRACE;
        // Zero times NaN is NaN, so every cell starts as unrecorded. result() relies on this mark
        // in column 1.
        L.pop_trace = Ref::steal(PyNumber_Multiply(z.get(), nan.get()));
        if (!L.pop_trace) return L_POP_TRACE;
    }
    // Column 0 collects mean shares by addition, and NaN plus a number stays NaN, so it must start
    // at 0. Column 1 keeps its NaN.
    if (PyObject_SetItem(L.pop_trace.get(), g.key_col0, g.i0) < 0) return L_POP_TRACE_COL0;
    {   // var_trace = np.zeros((MAXGEN, NVAR)) * np.nan
        Ref zeros = fetch(g.names.np, g.names.zeros);
        if (!zeros) return L_VAR_TRACE;
        Ref dims = key2(L.MAXGEN.get(), L.NVAR.get());
        if (!dims) return L_VAR_TRACE;
        Ref z = call(zeros.get(), dims.get());
        if (!z) return L_VAR_TRACE;
        Ref nan = fetch(g.names.np, g.names.nan);
        if (!nan) return L_VAR_TRACE;
        L.var_trace = Ref::steal(PyNumber_Multiply(z.get(), nan.get()));
        if (!L.var_trace) return L_VAR_TRACE;
    }
    {
        // The clock starts after the traces are built, so times leaves that work out.
        Ref clock = fetch(g.names.time, g.names.time);
        if (!clock) return L_START_TIME;
        L.start_time = call0(clock.get());
        if (!L.start_time) return L_START_TIME;
    }
    return 0;
}

// Builds and evaluates the first parents for L.index, then resets the loop state. It needs the
// results of setup() and a current L.index.
int start_subpopulation(Locals& L) {
    // FieldDR = FieldDRs[index]
    L.FieldDR = Ref::steal(PyObject_GetItem(L.FieldDRs.get(), L.index.get()));
    if (!L.FieldDR) return L_FIELDDR;

    int is_r = compare_true(L.problem.get(), g.str_R, Py_EQ);
    if (is_r < 0) return L_PROBLEM_R;
    if (is_r) {
        Ref crtrp = fetch(g.names.ga, g.names.crtrp);
        if (!crtrp) return L_CRTRP;
        Ref chrom = call(crtrp.get(), L.NIND.get(), L.FieldDR.get());
        if (!chrom) return L_CRTRP;
        L.Chrom = std::move(chrom);
    } else {
        // Any other problem value creates no Chrom and raises nothing yet; the evaluation below
        // reports it.
        int is_i = compare_true(L.problem.get(), g.str_I, Py_EQ);
        if (is_i < 0) return L_PROBLEM_I;
        if (is_i) {
            Ref crtip = fetch(g.names.ga, g.names.crtip);
            if (!crtip) return L_CRTIP;
            Ref chrom = call(crtip.get(), L.NIND.get(), L.FieldDR.get());
            if (!chrom) return L_CRTIP;
            L.Chrom = std::move(chrom);
        }
    }
    {   // LegV = np.ones((NIND, 1))
        Ref ones = fetch(g.names.np, g.names.ones);
        if (!ones) return L_LEGV_ONES;
        // One row per individual, all 1. Non-zero means feasible, so everyone starts feasible
        // until aimfuc returns its own LegV.
        Ref dims = key2(L.NIND.get(), g.i1);
        if (!dims) return L_LEGV_ONES;
        Ref legv = np_ones(ones.get(), dims.get());
        if (!legv) return L_LEGV_ONES;
        L.LegV = std::move(legv);
    }
    {   // [ObjV, LegV] = aimfuc(Chrom, LegV)
        if (!L.Chrom) {
            raise_unbound("Chrom");
            return L_FIRST_EVAL;
        }
        Ref res = call(L.aimfuc.get(), L.Chrom.get(), L.LegV.get());
        if (!res) return L_FIRST_EVAL;
        Ref items[2];
        if (!unpack(res.get(), 2, items)) return L_FIRST_EVAL;
        // Both results are moved only after the unpacking has succeeded, and LegV now holds the
        // evaluator's flags in place of the ones.
        L.ObjV = std::move(items[0]);
        L.LegV = std::move(items[1]);
    }
    // loop state of this subpopulation
    L.repnum = 0;
    L.ax = Ref::borrow(Py_None);
    // Each subpopulation starts again at row 0, so all of them share the same trace rows. As
    // repnum is 0 too, the plateau test in offspring() is false on the first pass.
    L.gen = Ref::borrow(g.i0);
    // loop_head stops the subpopulation when this reaches 10 * MAXGEN, for example 500 with MAXGEN
    // 50.
    L.badCounter = Ref::borrow(g.i0);
    return 0;
}

namespace {

// Every stage returns 0 to go on or a line number to stop, and the first non-zero number is passed
// up unchanged.
int run(Locals& L, Ref& out) {
    if (int line = setup(L)) return line;

    // for index in range(len(FieldDRs)):
    Ref subpops;
    {
        // The length is read once, so the number of passes is fixed even if a callback changes
        // FieldDRs.
        Py_ssize_t n = PyObject_Size(L.FieldDRs.get());
        if (n < 0) return L_SUBPOP_LOOP;
        Ref count = Ref::steal(PyLong_FromSsize_t(n));
        if (!count) return L_SUBPOP_LOOP;
        Ref r = call(g.range, count.get());
        if (!r) return L_SUBPOP_LOOP;
        subpops = Ref::steal(PyObject_GetIter(r.get()));
        if (!subpops) return L_SUBPOP_LOOP;
    }
    for (;;) {
        Ref index = Ref::steal(PyIter_Next(subpops.get()));
        if (!index) {
            if (PyErr_Occurred()) return L_SUBPOP_LOOP;
            break;
        }
        L.index = std::move(index);
        if (int line = start_subpopulation(L)) return line;
        // The generation loop: 1 - offspring and merge, 2 - fitness and record, 3 - survivors.
        for (;;) {
            // The normal end of the loop needs its own flag, since the return value only carries
            // failures.
            bool go = false;
            if (int line = loop_head(L, go)) return line;
            if (!go) break;
            if (int line = offspring(L)) return line;
            if (int line = fitness(L)) return line;
            if (int line = survivors(L)) return line;
        }
    }
    // Runs once, after the last subpopulation, on the traces they all wrote to.
    return result(L, out);
}

}  // namespace

// Expects kNumParams valid object pointers. Returns a new reference, or nullptr with the error set
// and a traceback entry added.
PyObject* run_template(PyObject* const* params) {
    Locals L;
    // The order must match that of params. All slots have the same type, so a swapped pair would
    // compile and silently exchange two arguments.
    Ref* slots[kNumParams] = {&L.AIM_M,  &L.AIM_F,       &L.PUN_M,         &L.PUN_F,  &L.FieldDRs, &L.problem,
                              &L.maxormin, &L.MAXGEN,    &L.NIND,          &L.SUBPOP, &L.GGAP,     &L.selectStyle,
                              &L.recombinStyle, &L.recopt, &L.pm,          &L.distribute, &L.drawing};
    for (int k = 0; k < kNumParams; ++k) *slots[k] = Ref::borrow(params[k]);
    Ref out;
    // C++ destroys locals in reverse order of declaration, so this must stay below L and out.
    BlockReuse reuse;  // released before the locals, so that their blocks go back to NumPy directly
    // Line numbers start at 7, which leaves 0 free to mean success.
    if (int line = run(L, out)) {
        add_traceback(line);
        return nullptr;
    }
    return out.release();
}

}  // namespace quillmere
