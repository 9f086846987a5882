// template/fitness.cpp: fitness and penalty of the merged population, repeat count, record or forget
#include "template/body.h"

namespace quillmere {

namespace {

// pop_trace[gen, 1] = ObjV[bestIdx] stores one cell: a one-element row is unwrapped to its element
// (storing the row itself into a scalar cell is deprecated by NumPy), anything larger is stored as
// it is so that NumPy still refuses it with its own error.
Ref single_element(Ref v) {
    for (int depth = 0; depth < 64; ++depth) {
        PyObject* o = v.get();
        if (PyFloat_Check(o) || PyLong_Check(o) || PyUnicode_Check(o) || PyBytes_Check(o)) break;
        PyTypeObject* tp = Py_TYPE(o);
        bool sized = (tp->tp_as_sequence != nullptr && tp->tp_as_sequence->sq_length != nullptr) ||
                     (tp->tp_as_mapping != nullptr && tp->tp_as_mapping->mp_length != nullptr);
        if (!sized) break;
        Py_ssize_t n = PyObject_Size(o);
        if (n < 0) {
            // a 0-d array has a length slot but no length: it is already a single cell
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) return Ref();
            PyErr_Clear();
            break;
        }
        if (n != 1) break;
        if (g.numpy.ndarray != nullptr && Py_TYPE(o) != g.numpy.ndarray && PyObject_TypeCheck(o, g.numpy.ndarray)) {
            // a subclass such as np.matrix may keep its dimensions under [0]: take its one element
            // through the flat iterator, and leave a larger array to NumPy's own error
            Ref size = Ref::steal(PyObject_GetAttr(o, g.names.size));
            if (!size) return Ref();
            int one = PyObject_RichCompareBool(size.get(), g.i1, Py_EQ);
            if (one < 0) return Ref();
            if (!one) break;
            Ref flat = Ref::steal(PyObject_GetAttr(o, g.names.flat));
            if (!flat) return Ref();
            Ref item = Ref::steal(PyObject_GetItem(flat.get(), g.i0));
            if (!item) return Ref();
            v = std::move(item);
            continue;
        }
        Ref item = Ref::steal(PyObject_GetItem(o, g.i0));
        if (!item) return Ref();
        v = std::move(item);
    }
    return v;
}

// (maxormin == sense) & (pop_trace[gen, 1] <op> ObjV[bestIdx]); both sides always computed.
int at_least_as_good(Locals& L, PyObject* sense, int op) {
    Ref is_sense = Ref::steal(PyObject_RichCompare(L.maxormin.get(), sense, Py_EQ));
    if (!is_sense) return -1;
    Ref key = key2(L.gen.get(), g.i1);
    if (!key) return -1;
    Ref stored = Ref::steal(PyObject_GetItem(L.pop_trace.get(), key.get()));
    if (!stored) return -1;
    Ref best = Ref::steal(PyObject_GetItem(L.ObjV.get(), L.bestIdx.get()));
    if (!best) return -1;
    return sense_and_compare_true(is_sense.get(), stored.get(), best.get(), op);
}

// The record test; sets L.recorded.  Returns 0 or the failing line.
int record_test(Locals& L) {
    L.recorded = false;
    {   // LegV[bestIdx] != 0
        Ref leg = Ref::steal(PyObject_GetItem(L.LegV.get(), L.bestIdx.get()));
        if (!leg) return L_REC_FEASIBLE;
        int feasible = ne_zero_true(leg.get());
        if (feasible < 0) return L_REC_FEASIBLE;
        if (!feasible) return 0;
    }
    {   // np.isnan(pop_trace[gen, 1]): the row is still free
        Ref isnan = fetch(g.names.np, g.names.isnan);
        if (!isnan) return L_REC_UNSET;
        Ref key = key2(L.gen.get(), g.i1);
        if (!key) return L_REC_UNSET;
        Ref stored = Ref::steal(PyObject_GetItem(L.pop_trace.get(), key.get()));
        if (!stored) return L_REC_UNSET;
        int unset = np_isnan_true(isnan.get(), stored.get());
        if (unset < 0) return L_REC_UNSET;
        if (unset) {
            L.recorded = true;
            return 0;
        }
    }
    int ok = at_least_as_good(L, g.i1, Py_GE);
    if (ok < 0) return L_REC_MIN;
    if (ok) {
        L.recorded = true;
        return 0;
    }
    ok = at_least_as_good(L, g.im1, Py_LE);
    if (ok < 0) return L_REC_MAX;
    L.recorded = ok != 0;
    return 0;
}

int record(Locals& L) {
    {   // feasible = np.where(LegV != 0)[0]
        Ref where = fetch(g.names.np, g.names.where);
        if (!where) return L_FEASIBLE;
        Ref mask = Ref::steal(PyObject_RichCompare(L.LegV.get(), g.i0, Py_NE));
        if (!mask) return L_FEASIBLE;
        bool direct = false;
        Ref w = np_where(where.get(), mask.get(), &direct);
        if (!w) return L_FEASIBLE;
        Ref rows = Ref::steal(PyObject_GetItem(w.get(), g.i0));
        if (!rows) return L_FEASIBLE;
        L.feasible = std::move(rows);
        L.feasible_direct = direct;
    }
    {   // pop_trace[gen, 0] += np.sum(ObjV[feasible]) / ObjV[feasible].shape[0] / len(FieldDRs)
        Ref key = key2(L.gen.get(), g.i0);
        if (!key) return L_MEAN_SHARE;
        Ref cell = Ref::steal(PyObject_GetItem(L.pop_trace.get(), key.get()));
        if (!cell) return L_MEAN_SHARE;
        Ref sum = fetch(g.names.np, g.names.sum);
        if (!sum) return L_MEAN_SHARE;
        Ref sel = gather_rows(L.ObjV.get(), L.feasible.get(), L.feasible_direct);
        if (!sel) return L_MEAN_SHARE;
        Ref total = np_sum(sum.get(), sel.get());
        if (!total) return L_MEAN_SHARE;
        // The gather is pure for plain ndarrays: its second evaluation would give the same array.
        Ref sel2 = is_plain_ndarray(L.ObjV.get()) && is_plain_ndarray(L.feasible.get())
                       ? Ref::borrow(sel.get())
                       : Ref::steal(PyObject_GetItem(L.ObjV.get(), L.feasible.get()));
        if (!sel2) return L_MEAN_SHARE;
        Ref shape = Ref::steal(PyObject_GetAttr(sel2.get(), g.names.shape));
        if (!shape) return L_MEAN_SHARE;
        Ref count = Ref::steal(PyObject_GetItem(shape.get(), g.i0));
        if (!count) return L_MEAN_SHARE;
        Ref mean = Ref::steal(PyNumber_TrueDivide(total.get(), count.get()));
        if (!mean) return L_MEAN_SHARE;
        Py_ssize_t n = PyObject_Size(L.FieldDRs.get());
        if (n < 0) return L_MEAN_SHARE;
        Ref subpops = Ref::steal(PyLong_FromSsize_t(n));
        if (!subpops) return L_MEAN_SHARE;
        Ref share = Ref::steal(PyNumber_TrueDivide(mean.get(), subpops.get()));
        if (!share) return L_MEAN_SHARE;
        Ref sum_cell = Ref::steal(PyNumber_InPlaceAdd(cell.get(), share.get()));
        if (!sum_cell) return L_MEAN_SHARE;
        if (PyObject_SetItem(L.pop_trace.get(), key.get(), sum_cell.get()) < 0) return L_MEAN_SHARE;
    }
    {   // pop_trace[gen, 1] = ObjV[bestIdx]
        Ref best = Ref::steal(PyObject_GetItem(L.ObjV.get(), L.bestIdx.get()));
        if (!best) return L_BEST_VALUE;
        best = single_element(std::move(best));
        if (!best) return L_BEST_VALUE;
        Ref key = key2(L.gen.get(), g.i1);
        if (!key) return L_BEST_VALUE;
        if (PyObject_SetItem(L.pop_trace.get(), key.get(), best.get()) < 0) return L_BEST_VALUE;
    }
    {   // var_trace[gen, :] = Chrom[bestIdx, :]
        Ref src_key = key2(L.bestIdx.get(), g.full_slice);
        if (!src_key) return L_BEST_VARS;
        Ref row = Ref::steal(PyObject_GetItem(L.Chrom.get(), src_key.get()));
        if (!row) return L_BEST_VARS;
        Ref key = key2(L.gen.get(), g.full_slice);
        if (!key) return L_BEST_VARS;
        if (PyObject_SetItem(L.var_trace.get(), key.get(), row.get()) < 0) return L_BEST_VARS;
    }
    return 0;
}

}  // namespace

int fitness(Locals& L) {
    // 1 - rank the merged population; the library minimises, hence maxormin * ObjV
    {
        Ref ranking = fetch(g.names.ga, g.names.ranking);
        if (!ranking) return L_RANKING;
        Ref scaled = Ref::steal(PyNumber_Multiply(L.maxormin.get(), L.ObjV.get()));
        if (!scaled) return L_RANKING;
        Ref r = call(ranking.get(), scaled.get(), L.LegV.get(), Py_None, L.SUBPOP.get());
        if (!r) return L_RANKING;
        L.FitnV = std::move(r);
    }
    // 2 - the caller's penalty
    if (L.PUN_F.get() != Py_None) {
        Ref r = call(L.punishing.get(), L.LegV.get(), L.FitnV.get());
        if (!r) return L_PENALTY;
        L.FitnV = std::move(r);
    }
    // 3 - how many individuals share the best individual's objective value
    {
        Ref where = fetch(g.names.np, g.names.where);
        if (!where) return L_REPNUM;
        Ref argmax = fetch(g.names.np, g.names.argmax);
        if (!argmax) return L_REPNUM;
        Ref top = np_argmax(argmax.get(), L.FitnV.get());
        if (!top) return L_REPNUM;
        Ref row = Ref::steal(PyObject_GetItem(L.ObjV.get(), top.get()));
        if (!row) return L_REPNUM;
        Ref same = Ref::steal(PyObject_RichCompare(row.get(), L.ObjV.get(), Py_EQ));
        if (!same) return L_REPNUM;
        Ref w = np_where(where.get(), same.get());
        if (!w) return L_REPNUM;
        Ref rows = Ref::steal(PyObject_GetItem(w.get(), g.i0));
        if (!rows) return L_REPNUM;
        Py_ssize_t n = PyObject_Size(rows.get());
        if (n < 0) return L_REPNUM;
        L.repnum = n;
    }
    // 4 - the fittest individual (the first maximum: parents win ties)
    {
        Ref argmax = fetch(g.names.np, g.names.argmax);
        if (!argmax) return L_BESTIDX;
        Ref top = np_argmax(argmax.get(), L.FitnV.get());
        if (!top) return L_BESTIDX;
        L.bestIdx = std::move(top);
    }
    // 5 - record the generation, or forget the pass and repeat the row
    if (int line = record_test(L)) return line;
    if (L.recorded) return record(L);
    Ref gen = Ref::steal(PyNumber_InPlaceSubtract(L.gen.get(), g.i1));
    if (!gen) return L_FORGET_GEN;
    L.gen = std::move(gen);
    Ref bad = Ref::steal(PyNumber_InPlaceAdd(L.badCounter.get(), g.i1));
    if (!bad) return L_FORGET_BAD;
    L.badCounter = std::move(bad);
    return 0;
}

}  // namespace quillmere
