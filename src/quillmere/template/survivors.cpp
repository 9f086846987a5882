// template/survivors.cpp: progress display, diversity adjustment, survivor selection and the generation counter
#include "template/body.h"

namespace quillmere {

namespace {

// ax = ga.sgaplot(pop_trace[:, [1]], '子种群' + str(index + 1) + '各代种群最优个体目标函数值', False, ax, gen)
int progress_display(Locals& L) {
    // Runs only when drawing equals 2. Returns 0 both for skipping and for success, and an L_ code
    // on failure. Those codes must be nonzero, since survivors tests the result as a condition.
    int draw = compare_true(L.drawing.get(), g.i2, Py_EQ);
    // The negative case has to be tested first: a failed comparison is also nonzero, so the check
    // below would let it through to the plot.
    if (draw < 0) return L_DRAWING_TEST;
    if (!draw) return 0;
    Ref sgaplot = fetch(g.names.ga, g.names.sgaplot);
    if (!sgaplot) return L_SGAPLOT;
    Ref column = Ref::steal(PyList_New(1));  // [1]: a new list, so that the selection stays 2-D
    if (!column) return L_SGAPLOT;
    // PyList_SET_ITEM takes over a reference, so the shared constant needs one of its own here.
    // Without it, freeing the list would drop a count that g still relies on.
    Py_INCREF(g.i1);
    PyList_SET_ITEM(column.get(), 0, g.i1);
    Ref key = key2(g.full_slice, column.get());
    if (!key) return L_SGAPLOT;
    Ref best = Ref::steal(PyObject_GetItem(L.pop_trace.get(), key.get()));
    if (!best) return L_SGAPLOT;
    // The title counts from one, so index 0 is shown as 1.
    Ref number = Ref::steal(PyNumber_Add(L.index.get(), g.i1));
    if (!number) return L_SGAPLOT;
    Ref digits = Ref::steal(PyObject_Str(number.get()));
    if (!digits) return L_SGAPLOT;
    Ref head = Ref::steal(PyNumber_Add(g.title_head, digits.get()));
    if (!head) return L_SGAPLOT;
    Ref title = Ref::steal(PyNumber_Add(head.get(), g.title_tail));
    if (!title) return L_SGAPLOT;
    // The current axes object goes in and the returned one replaces it, so the next plotted pass
    // continues from this result.
    Ref ax = call(sgaplot.get(), best.get(), title.get(), Py_False, L.ax.get(), L.gen.get());
    if (!ax) return L_SGAPLOT;
    L.ax = std::move(ax);
    return 0;
}

// Raises the fitness of individuals followed by a wide gap on the sorted objective axis.
int diversity(Locals& L) {
    int on = compare_true(L.distribute.get(), Py_True, Py_EQ);
    if (on < 0) return L_DISTRIBUTE_TEST;
    if (!on) return 0;
    {   // idx = np.argsort(ObjV[:, 0], 0)
        // idx holds row numbers in ascending order of objective: values 5, 1, 2 give idx 1, 2, 0.
        // It is kept in L because the gaps and the final fitness update both depend on this order.
        Ref argsort = fetch(g.names.np, g.names.argsort);
        if (!argsort) return L_ARGSORT;
        Ref column = Ref::steal(PyObject_GetItem(L.ObjV.get(), g.key_col0));
        if (!column) return L_ARGSORT;
        Ref idx = call(argsort.get(), column.get(), g.i0);
        if (!idx) return L_ARGSORT;
        L.idx = std::move(idx);
    }
    {   // dis = np.diff(ObjV[idx, 0]) / (np.max(ObjV[idx, 0]) - np.min(ObjV[idx, 0]) + 1)
        // Gathers the objective column in idx order, afresh on each call. An empty Ref means
        // failure, so callers must check it before use.
        auto sorted = [&L]() -> Ref {
            Ref key = key2(L.idx.get(), g.i0);
            if (!key) return Ref();
            return Ref::steal(PyObject_GetItem(L.ObjV.get(), key.get()));
        };
        Ref diff = fetch(g.names.np, g.names.diff);
        if (!diff) return L_DIS_GAPS;
        Ref s1 = sorted();
        if (!s1) return L_DIS_GAPS;
        Ref gaps = call(diff.get(), s1.get());
        if (!gaps) return L_DIS_GAPS;
        Ref max = fetch(g.names.np, g.names.max);
        if (!max) return L_DIS_GAPS;
        Ref s2 = sorted();
        if (!s2) return L_DIS_GAPS;
        Ref hi = call(max.get(), s2.get());
        if (!hi) return L_DIS_GAPS;
        Ref min = fetch(g.names.np, g.names.min);
        if (!min) return L_DIS_GAPS;
        Ref s3 = sorted();
        if (!s3) return L_DIS_GAPS;
        Ref lo = call(min.get(), s3.get());
        if (!lo) return L_DIS_GAPS;
        Ref range = Ref::steal(PyNumber_Subtract(hi.get(), lo.get()));
        if (!range) return L_DIS_GAPS;
        // The added 1 keeps the divisor at 1 or more for finite values, so equal objectives give
        // 0/1 instead of 0/0. Sorted values 1, 2, 5 have gaps 1, 3 and range 4, hence dis 0.2,
        // 0.6.
        Ref divisor = Ref::steal(PyNumber_Add(range.get(), g.i1));
        if (!divisor) return L_DIS_GAPS;
        Ref dis = Ref::steal(PyNumber_TrueDivide(gaps.get(), divisor.get()));
        if (!dis) return L_DIS_GAPS;
        L.dis = std::move(dis);
    }
    {   // dis = np.hstack([dis, dis[-1]])
        Ref hstack = fetch(g.names.np, g.names.hstack);
        if (!hstack) return L_DIS_HSTACK;
        // n individuals have only n-1 gaps, so the last is repeated to get one value per row: 0.2,
        // 0.6 becomes 0.2, 0.6, 0.6. A single individual has no gap, so this lookup fails and the
        // step returns its error code.
        Ref last = Ref::steal(PyObject_GetItem(L.dis.get(), g.im1));
        if (!last) return L_DIS_HSTACK;
        Ref pair = Ref::steal(PyList_New(2));
        if (!pair) return L_DIS_HSTACK;
        // The list takes over one reference per slot. L.dis stays in use, so it gets an extra one,
        // while last gives up its own.
        Py_INCREF(L.dis.get());
        PyList_SET_ITEM(pair.get(), 0, L.dis.get());
        PyList_SET_ITEM(pair.get(), 1, last.release());
        Ref dis = call(hstack.get(), pair.get());
        if (!dis) return L_DIS_HSTACK;
        L.dis = std::move(dis);
    }
    {   // dis = dis + np.min(dis)
        Ref min = fetch(g.names.np, g.names.min);
        if (!min) return L_DIS_SHIFT;
        // Sorted gaps are never negative, so this shift cannot lower a value: 0.2, 0.6, 0.6
        // becomes 0.4, 0.8, 0.8. The exponential factors below are therefore at least 1.
        Ref lo = call(min.get(), L.dis.get());
        if (!lo) return L_DIS_SHIFT;
        Ref dis = Ref::steal(PyNumber_Add(L.dis.get(), lo.get()));
        if (!dis) return L_DIS_SHIFT;
        L.dis = std::move(dis);
    }
    {   // FitnV[idx, 0] *= np.exp(dis): one key for the gather and the store
        Ref key = key2(L.idx.get(), g.i0);
        if (!key) return L_FITNV_SCALE;
        // Indexing with an integer array yields a copy, so the multiplication leaves FitnV
        // untouched until the store below. Sharing the key matters because dis is in sorted order:
        // with idx 1, 2, 0, row 1 is scaled by exp(0.4) and rows 2 and 0 by exp(0.8).
        Ref part = Ref::steal(PyObject_GetItem(L.FitnV.get(), key.get()));
        if (!part) return L_FITNV_SCALE;
        Ref exp = fetch(g.names.np, g.names.exp);
        if (!exp) return L_FITNV_SCALE;
        Ref factor = call(exp.get(), L.dis.get());
        if (!factor) return L_FITNV_SCALE;
        Ref scaled = Ref::steal(PyNumber_InPlaceMultiply(part.get(), factor.get()));
        if (!scaled) return L_FITNV_SCALE;
        if (PyObject_SetItem(L.FitnV.get(), key.get(), scaled.get()) < 0) return L_FITNV_SCALE;
    }
    return 0;
}

}  // namespace

int survivors(Locals& L) {
    // 1 - progress plot, after a recorded pass only
    if (L.recorded) {
        if (int line = progress_display(L)) return line;
    }
    // 2 - optional diversity adjustment, every pass
    if (int line = diversity(L)) return line;
    // 3 - survivors become the next parents; the generation gap is always 0.5
    {
        // Must follow the diversity step, which rewrites the FitnV values passed here.
        Ref selecting = fetch(g.names.ga, g.names.selecting);
        if (!selecting) return L_SELECTING;
        Ref r = call(selecting.get(), L.selectStyle.get(), L.Chrom.get(), L.FitnV.get(), L.GGAP.get(),
                     L.SUBPOP.get(), L.ObjV.get(), L.LegV.get());
        if (!r) return L_SELECTING;
        Ref items[3];
        // Unpacking into temporaries means a result that cannot be split into three leaves Chrom,
        // ObjV and LegV as they were. FitnV is not replaced, so it still belongs to the population
        // before selection.
        if (!unpack(r.get(), 3, items)) return L_SELECTING;
        L.Chrom = std::move(items[0]);
        L.ObjV = std::move(items[1]);
        L.LegV = std::move(items[2]);
    }
    // 4 - next generation (after a forgotten pass this restores gen)
    Ref gen = Ref::steal(PyNumber_InPlaceAdd(L.gen.get(), g.i1));
    if (!gen) return L_GEN_ADVANCE;
    // Advancing last means the plot above sees the current number, and an earlier failure leaves
    // gen unchanged.
    L.gen = std::move(gen);
    return 0;
}

}  // namespace quillmere
