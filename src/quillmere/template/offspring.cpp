// template/offspring.cpp: loop and stop tests, recombination, mutation, evaluation and merge of one pass
#include "template/body.h"

namespace quillmere {

int loop_head(Locals& L, bool& go) {
    go = false;
    // while gen < MAXGEN:
    int more = compare_true(L.gen.get(), L.MAXGEN.get(), Py_LT);
    if (more < 0) return L_LOOP_TEST;
    if (!more) return 0;
    // if badCounter >= 10 * MAXGEN: break  (the product is formed afresh each pass)
    Ref limit = Ref::steal(PyNumber_Multiply(g.i10, L.MAXGEN.get()));
    if (!limit) return L_STOP_TEST;
    int hopeless = compare_true(L.badCounter.get(), limit.get(), Py_GE);
    if (hopeless < 0) return L_STOP_TEST;
    go = !hopeless;
    return 0;
}

namespace {

// Chrom = np.vstack([Chrom, SelCh]) and its two siblings: one fresh two-element list, parents first.
int merge(Ref& parents, PyObject* children, int line) {
    Ref vstack = fetch(g.names.np, g.names.vstack);
    if (!vstack) return line;
    Ref merged = np_vstack(vstack.get(), parents.get(), children);
    if (!merged) return line;
    parents = std::move(merged);
    return 0;
}

int mutate(Locals& L, PyObject* op, int line) {
    Ref fn = fetch(g.names.ga, op);
    if (!fn) return line;
    Ref r = call(fn.get(), L.SelCh.get(), L.FieldDR.get(), L.pm.get());
    if (!r) return line;
    L.SelCh = std::move(r);
    return 0;
}

}  // namespace

int offspring(Locals& L) {
    // 1 - recombine the current parents
    {
        Ref recombin = fetch(g.names.ga, g.names.recombin);
        if (!recombin) return L_RECOMBIN;
        Ref r = call(recombin.get(), L.recombinStyle.get(), L.Chrom.get(), L.recopt.get(), L.SUBPOP.get());
        if (!r) return L_RECOMBIN;
        L.SelCh = std::move(r);
    }
    // 2 - mutate; a real problem whose best value is repeated by more than 1% of the rows gets a
    //     second, Gaussian mutation to escape the plateau
    int is_r = compare_true(L.problem.get(), g.str_R, Py_EQ);
    if (is_r < 0) return L_MUT_PROBLEM_R;
    if (is_r) {
        if (int line = mutate(L, g.names.mutbga, L_MUTBGA)) return line;
        Ref repnum = Ref::steal(PyLong_FromSsize_t(L.repnum));
        if (!repnum) return L_MUTGAU_TEST;
        Ref shape = Ref::steal(PyObject_GetAttr(L.Chrom.get(), g.names.shape));
        if (!shape) return L_MUTGAU_TEST;
        Ref rows = Ref::steal(PyObject_GetItem(shape.get(), g.i0));
        if (!rows) return L_MUTGAU_TEST;
        Ref threshold = Ref::steal(PyNumber_Multiply(rows.get(), g.f0_01));
        if (!threshold) return L_MUTGAU_TEST;
        int plateau = compare_true(repnum.get(), threshold.get(), Py_GT);
        if (plateau < 0) return L_MUTGAU_TEST;
        if (plateau) {
            if (int line = mutate(L, g.names.mutgau, L_MUTGAU)) return line;
        }
    } else {
        int is_i = compare_true(L.problem.get(), g.str_I, Py_EQ);
        if (is_i < 0) return L_MUT_PROBLEM_I;
        if (is_i) {
            if (int line = mutate(L, g.names.mutint, L_MUTINT)) return line;
        }
    }
    // 3 - evaluate the offspring: LegVSel = np.ones((SelCh.shape[0], 1))
    {
        Ref ones = fetch(g.names.np, g.names.ones);
        if (!ones) return L_LEGVSEL_ONES;
        Ref shape = Ref::steal(PyObject_GetAttr(L.SelCh.get(), g.names.shape));
        if (!shape) return L_LEGVSEL_ONES;
        Ref rows = Ref::steal(PyObject_GetItem(shape.get(), g.i0));
        if (!rows) return L_LEGVSEL_ONES;
        Ref dims = key2(rows.get(), g.i1);
        if (!dims) return L_LEGVSEL_ONES;
        Ref legv = np_ones(ones.get(), dims.get());
        if (!legv) return L_LEGVSEL_ONES;
        L.LegVSel = std::move(legv);
    }
    {   // [ObjVSel, LegVSel] = aimfuc(SelCh, LegVSel)
        Ref res = call(L.aimfuc.get(), L.SelCh.get(), L.LegVSel.get());
        if (!res) return L_EVAL;
        Ref items[2];
        if (!unpack(res.get(), 2, items)) return L_EVAL;
        L.ObjVSel = std::move(items[0]);
        L.LegVSel = std::move(items[1]);
    }
    // 4 - merge: parents above, offspring below
    if (int line = merge(L.Chrom, L.SelCh.get(), L_MERGE_CHROM)) return line;
    if (int line = merge(L.ObjV, L.ObjVSel.get(), L_MERGE_OBJV)) return line;
    if (int line = merge(L.LegV, L.LegVSel.get(), L_MERGE_LEGV)) return line;
    return 0;
}

}  // namespace quillmere
