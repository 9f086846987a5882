// template/lines.h: line numbers of the body's traceback entries, one per statement that can fail
#pragma once

namespace quillmere {

// The body reads like a Python function whose "def" line is 7 (the first line of the callable's code
// object, also used for every binding error).  Each statement that can fail owns one number, so a
// traceback entry "quillmere.quillmere" tells the failing statement apart.  Numbers only grow along
// the body; gaps are statements that cannot fail (plain rebinding, identity tests, loop bookkeeping).
enum Line : int {
    L_DEF = 7,                // def quillmere(AIM_M, ..., drawing=1): binding errors
    // set-up and subpopulation loop
    L_AIMFUC = 9,             // aimfuc = getattr(AIM_M, AIM_F)
    L_PUNISHING = 11,         // punishing = getattr(PUN_M, PUN_F)  (only when PUN_F is not None)
    L_NVAR = 12,              // NVAR = FieldDRs[0].shape[1]
    L_POP_TRACE = 13,         // pop_trace = np.zeros((MAXGEN, 2)) * np.nan
    L_POP_TRACE_COL0 = 14,    // pop_trace[:, 0] = 0
    L_VAR_TRACE = 15,         // var_trace = np.zeros((MAXGEN, NVAR)) * np.nan
    L_START_TIME = 16,        // start_time = time.time()
    L_SUBPOP_LOOP = 17,       // for index in range(len(FieldDRs)):
    L_FIELDDR = 18,           // FieldDR = FieldDRs[index]
    L_PROBLEM_R = 19,         // if problem == 'R':
    L_CRTRP = 20,             // Chrom = ga.crtrp(NIND, FieldDR)
    L_PROBLEM_I = 21,         // elif problem == 'I':
    L_CRTIP = 22,             // Chrom = ga.crtip(NIND, FieldDR)
    L_LEGV_ONES = 23,         // LegV = np.ones((NIND, 1))
    L_FIRST_EVAL = 24,        // [ObjV, LegV] = aimfuc(Chrom, LegV)  (also UnboundLocalError for Chrom)
    // offspring
    L_LOOP_TEST = 29,         // while gen < MAXGEN:
    L_STOP_TEST = 30,         // if badCounter >= 10 * MAXGEN: break
    L_RECOMBIN = 32,          // SelCh = ga.recombin(recombinStyle, Chrom, recopt, SUBPOP)
    L_MUT_PROBLEM_R = 33,     // if problem == 'R':
    L_MUTBGA = 34,            // SelCh = ga.mutbga(SelCh, FieldDR, pm)
    L_MUTGAU_TEST = 35,       // if repnum > Chrom.shape[0] * 0.01:
    L_MUTGAU = 36,            // SelCh = ga.mutgau(SelCh, FieldDR, pm)
    L_MUT_PROBLEM_I = 37,     // elif problem == 'I':
    L_MUTINT = 38,            // SelCh = ga.mutint(SelCh, FieldDR, pm)
    L_LEGVSEL_ONES = 39,      // LegVSel = np.ones((SelCh.shape[0], 1))
    L_EVAL = 40,              // [ObjVSel, LegVSel] = aimfuc(SelCh, LegVSel)
    L_MERGE_CHROM = 41,       // Chrom = np.vstack([Chrom, SelCh])
    L_MERGE_OBJV = 42,        // ObjV = np.vstack([ObjV, ObjVSel])
    L_MERGE_LEGV = 43,        // LegV = np.vstack([LegV, LegVSel])
    // fitness and record
    L_RANKING = 44,           // FitnV = ga.ranking(maxormin * ObjV, LegV, None, SUBPOP)
    L_PENALTY = 46,           // FitnV = punishing(LegV, FitnV)
    L_REPNUM = 47,            // repnum = len(np.where(ObjV[np.argmax(FitnV)] == ObjV)[0])
    L_BESTIDX = 48,           // bestIdx = np.argmax(FitnV)
    L_REC_FEASIBLE = 49,      // if LegV[bestIdx] != 0 and (
    L_REC_UNSET = 50,         //         np.isnan(pop_trace[gen, 1]) or
    L_REC_MIN = 51,           //         ((maxormin == 1) & (pop_trace[gen, 1] >= ObjV[bestIdx])) or
    L_REC_MAX = 52,           //         ((maxormin == -1) & (pop_trace[gen, 1] <= ObjV[bestIdx]))):
    L_FEASIBLE = 53,          //     feasible = np.where(LegV != 0)[0]
    L_MEAN_SHARE = 54,        //     pop_trace[gen, 0] += np.sum(ObjV[feasible]) / ObjV[feasible].shape[0] / len(FieldDRs)
    L_BEST_VALUE = 55,        //     pop_trace[gen, 1] = ObjV[bestIdx]  (its single element)
    L_BEST_VARS = 56,         //     var_trace[gen, :] = Chrom[bestIdx, :]
    // survivors, diversity, progress display
    L_DRAWING_TEST = 57,      //     if drawing == 2:
    L_SGAPLOT = 58,           //         ax = ga.sgaplot(pop_trace[:, [1]], '子种群' + str(index + 1) + '...', False, ax, gen)
    L_FORGET_GEN = 60,        //     gen -= 1
    L_FORGET_BAD = 61,        //     badCounter += 1
    L_DISTRIBUTE_TEST = 62,   // if distribute == True:
    L_ARGSORT = 63,           //     idx = np.argsort(ObjV[:, 0], 0)
    L_DIS_GAPS = 64,          //     dis = np.diff(ObjV[idx, 0]) / (np.max(ObjV[idx, 0]) - np.min(ObjV[idx, 0]) + 1)
    L_DIS_HSTACK = 65,        //     dis = np.hstack([dis, dis[-1]])
    L_DIS_SHIFT = 66,         //     dis = dis + np.min(dis)
    L_FITNV_SCALE = 67,       //     FitnV[idx, 0] *= np.exp(dis)
    L_SELECTING = 68,         // [Chrom, ObjV, LegV] = ga.selecting(selectStyle, Chrom, FitnV, GGAP, SUBPOP, ObjV, LegV)
    L_GEN_ADVANCE = 69,       // gen += 1
    // final result
    L_END_TIME = 70,          // end_time = time.time()
    L_TIMES = 71,             // times = end_time - start_time
    L_DRAWING_NONZERO = 72,   // if drawing != 0:
    L_TRCPLOT = 73,           //     ga.trcplot(pop_trace, [['种群个体平均目标函数值', '种群最优个体目标函数值']])
    L_MAXORMIN_MIN = 74,      // if maxormin == 1:
    L_ALL_NAN_MIN = 75,       //     if np.all(np.isnan(pop_trace[:, 1])):
    L_ARGMIN = 76,            //         best_gen = np.argmin(pop_trace[:, 1])
    L_MIN = 77,               //         best_ObjV = np.min(pop_trace[:, 1])
    L_NANARGMIN = 79,         //     else: best_gen = np.nanargmin(pop_trace[:, 1])
    L_NANMIN = 80,            //           best_ObjV = np.nanmin(pop_trace[:, 1])
    L_MAXORMIN_MAX = 81,      // elif maxormin == -1:
    L_ALL_NAN_MAX = 82,       //     if np.all(np.isnan(pop_trace[:, 1])):
    L_ARGMAX = 83,            //         best_gen = np.argmax(pop_trace[:, 1])
    L_MAX = 84,               //         best_ObjV = np.max(pop_trace[:, 1])
    L_NANARGMAX = 86,         //     else: best_gen = np.nanargmax(pop_trace[:, 1])
    L_NANMAX = 87,            //           best_ObjV = np.nanmax(pop_trace[:, 1])
    L_ISNAN_BEST = 88,        // if np.isnan(best_ObjV):  (also UnboundLocalError for best_ObjV)
    L_NO_FEASIBLE = 89,       //     raise RuntimeError('error: no feasible solution. (没找到可行解。)')
    L_PRINT_BEST = 90,        // print(('最优的目标函数值为：', best_ObjV))
    L_PRINT_HEADING = 91,     // print('最优的控制变量值为：')
    L_VAR_LOOP = 92,          // for i in range(NVAR):
    L_PRINT_VAR = 93,         //     print(var_trace[best_gen, i])
    L_PRINT_GEN = 94,         // print(('最优的一代是第', best_gen + 1, '代'))
    L_PRINT_TIME = 95,        // print(('时间已过', times, '秒'))
    L_RETURN = 96,            // return [pop_trace, var_trace, times]
};

}  // namespace quillmere
