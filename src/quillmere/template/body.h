// template/body.h: the locals of one call of the template and the stages that work on them
#pragma once

#include "outside/call.h"
#include "outside/numpy.h"
#include "template/lines.h"

namespace quillmere {

// One call's variables, named as in the body.  Parameters hold references of their own for the
// duration of the call; an empty handle is a variable not (yet) assigned.
struct Locals {
    Ref AIM_M, AIM_F, PUN_M, PUN_F, FieldDRs, problem, maxormin, MAXGEN, NIND, SUBPOP, GGAP, selectStyle,
        recombinStyle, recopt, pm, distribute, drawing;

    Ref aimfuc, punishing, NVAR, pop_trace, var_trace, start_time, index, FieldDR, Chrom, LegV, ObjV;
    Py_ssize_t repnum = 0;
    Ref ax, gen, badCounter, SelCh, LegVSel, ObjVSel, FitnV, bestIdx, feasible, idx, dis;
    Ref end_time, times, best_gen, best_ObjV, i;

    bool recorded = false;  // outcome of the record test of the current pass
    bool feasible_direct = false;  // feasible is a row-index array from ndarray.nonzero()
};

// Each stage returns 0 on success or the line (template/lines.h) of the statement that failed
// with an exception pending.

// template/setup.cpp
int setup(Locals& L);
int start_subpopulation(Locals& L);

// template/offspring.cpp: loop and stop tests (go == false ends the subpopulation), offspring, merge
int loop_head(Locals& L, bool& go);
int offspring(Locals& L);

// template/fitness.cpp: ranking, penalty, repeat count, record or forget
int fitness(Locals& L);

// template/survivors.cpp: progress display, diversity, selection, generation counter
int survivors(Locals& L);

// template/result.cpp: clock, final plot, best generation, report; result is the returned list
int result(Locals& L, Ref& out);

// Truth of a rich comparison, -1 with an exception pending.
inline int compare_true(PyObject* a, PyObject* b, int op) {
    Ref r = Ref::steal(PyObject_RichCompare(a, b, op));
    if (!r) return -1;
    return PyObject_IsTrue(r.get());
}

// A new tuple (a, b) used as a subscript key.
inline Ref key2(PyObject* a, PyObject* b) { return Ref::steal(PyTuple_Pack(2, a, b)); }

}  // namespace quillmere
