"""morvex: every bad argument raises TypeError/ValueError naming the argument and the offending value."""

import sys

import numpy as np
import pytest

import morvex as ga

FD = np.array([[0.0, -1.0, 2.0], [1.0, 1.0, 3.0]])
X = np.random.default_rng(0).uniform(0.0, 1.0, size=(10, 3)) * [1, 2, 1] + [0, -1, 2]
OBJ = np.arange(10.0)[:, None]
FIT = np.linspace(0.0, 2.0, 10)[:, None]
NAN_FIT = FIT.copy()
NAN_FIT[4, 0] = np.nan

CASES = [
    # population creation
    ("Nind zero", lambda: ga.crtrp(0, FD), ValueError, ["Nind", "0"]),
    ("Nind negative", lambda: ga.crtip(-7, FD), ValueError, ["Nind", "-7"]),
    ("Nind float", lambda: ga.crtrp(2.5, FD), TypeError, ["Nind", "2.5"]),
    ("Nind str", lambda: ga.crtip("12", FD), TypeError, ["Nind", "12"]),
    ("FieldDR one row", lambda: ga.crtrp(3, [[0.0, 1.0, 2.0]]), ValueError, ["FieldDR", "(1, 3)"]),
    ("FieldDR 3-D", lambda: ga.crtip(3, np.zeros((2, 2, 2))), ValueError, ["FieldDR", "(2, 2, 2)"]),
    ("FieldDR lower above upper", lambda: ga.crtrp(3, [[0.0, 7.5], [1.0, -2.25]]), ValueError, ["FieldDR", "7.5"]),
    ("FieldDR NaN", lambda: ga.crtrp(3, [[0.0, np.nan], [1.0, 1.0]]), ValueError, ["FieldDR", "nan"]),
    ("FieldDR inf", lambda: ga.crtip(3, [[0.0, 0.0], [np.inf, 1.0]]), ValueError, ["FieldDR", "inf"]),
    ("FieldDR no integer", lambda: ga.crtip(3, [[0.2], [0.8]]), ValueError, ["FieldDR", "0.2"]),
    ("FieldDR strings", lambda: ga.crtrp(3, [["a", "b"], ["c", "d"]]), TypeError, ["FieldDR"]),
    # mutation
    ("pm above 1", lambda: ga.mutbga(X, FD, 1.5), ValueError, ["pm", "1.5"]),
    ("pm negative", lambda: ga.mutgau(X, FD, -0.25), ValueError, ["pm", "-0.25"]),
    ("pm NaN", lambda: ga.mutint(X, FD, np.nan), ValueError, ["pm", "nan"]),
    ("pm str", lambda: ga.mutbga(X, FD, "0.1"), TypeError, ["pm"]),
    ("FieldDR columns", lambda: ga.mutgau(X, FD[:, :2], 0.1), ValueError, ["FieldDR", "2", "3"]),
    ("mutation FieldDR order", lambda: ga.mutbga(X, FD[::-1], 0.1), ValueError, ["FieldDR"]),
    ("mutation Chrom 1-D", lambda: ga.mutint(X[0], FD, 0.1), ValueError, ["Chrom", "(3,)"]),
    ("mutation empty", lambda: ga.mutbga(np.zeros((0, 3)), FD, 0.1), ValueError, ["Chrom", "0"]),
    ("mutation Chrom object", lambda: ga.mutgau(X.astype(object), FD, 0.1), TypeError, ["Chrom", "object"]),
    ("mutation Chrom complex", lambda: ga.mutgau(X + 0j, FD, 0.1), TypeError, ["Chrom", "complex"]),
    ("mutation Chrom NaN", lambda: ga.mutbga(np.where(X > 0.5, np.nan, X), FD, 0.1), ValueError, ["Chrom", "nan"]),
    ("mutation Chrom inf", lambda: ga.mutgau(np.where(X > 0.5, np.inf, X), FD, 0.1), ValueError, ["Chrom", "inf"]),
    # recombination
    ("REC_F unknown", lambda: ga.recombin("xovxx", X), ValueError, ["xovxx", "xovsp", "recdis", "recblx"]),
    ("REC_F not str", lambda: ga.recombin(3, X), TypeError, ["REC_F", "3"]),
    ("RecOpt above 1", lambda: ga.recombin("xovsp", X, 1.25), ValueError, ["RecOpt", "1.25"]),
    ("RecOpt negative", lambda: ga.recombin("recint", X, -0.5), ValueError, ["RecOpt", "-0.5"]),
    ("recombin SUBPOP zero", lambda: ga.recombin("xovdp", X, 0.7, 0), ValueError, ["SUBPOP", "0"]),
    ("recombin SUBPOP above rows", lambda: ga.recombin("xovdp", X, 0.7, 13), ValueError, ["SUBPOP", "13"]),
    ("recombin SUBPOP float", lambda: ga.recombin("xovdp", X, 0.7, 1.5), TypeError, ["SUBPOP", "1.5"]),
    ("recombin empty", lambda: ga.recombin("xovud", np.zeros((0, 3))), ValueError, ["Chrom"]),
    ("recombin ragged", lambda: ga.recombin("xovud", [[1, 2], [3]]), ValueError, ["Chrom"]),
    # ranking
    ("LegV rows", lambda: ga.ranking(OBJ, np.ones((9, 1))), ValueError, ["LegV", "9", "10"]),
    ("ObjV matrix", lambda: ga.ranking(np.ones((10, 2))), ValueError, ["ObjV", "(10, 2)"]),
    ("ObjV empty", lambda: ga.ranking(np.zeros((0, 1))), ValueError, ["ObjV"]),
    ("RFun above 2", lambda: ga.ranking(OBJ, None, 2.5), ValueError, ["RFun", "2.5"]),
    ("RFun below 1", lambda: ga.ranking(OBJ, None, 0.75), ValueError, ["RFun", "0.75"]),
    ("RFun str", lambda: ga.ranking(OBJ, None, "linear"), TypeError, ["RFun", "linear"]),
    ("ranking SUBPOP above rows", lambda: ga.ranking(OBJ, None, None, 11), ValueError, ["SUBPOP", "11"]),
    ("ranking SUBPOP negative", lambda: ga.ranking(OBJ, None, None, -2), ValueError, ["SUBPOP", "-2"]),
    # selection
    ("SEL_F unknown", lambda: ga.selecting("roulette", X, FIT), ValueError, ["roulette", "rws", "sus", "tour", "etour"]),
    ("SEL_F not str", lambda: ga.selecting(None, X, FIT), TypeError, ["SEL_F", "None"]),
    ("FitnV rows", lambda: ga.selecting("rws", X, FIT[:7]), ValueError, ["FitnV", "7", "10"]),
    ("FitnV NaN", lambda: ga.selecting("sus", X, NAN_FIT), ValueError, ["FitnV", "nan"]),
    ("ObjV rows", lambda: ga.selecting("tour", X, FIT, 0.5, 1, OBJ[:8]), ValueError, ["ObjV", "8", "10"]),
    ("LegV rows", lambda: ga.selecting("etour", X, FIT, 0.5, 1, OBJ, np.ones((12, 1))), ValueError, ["LegV", "12", "10"]),
    ("GGAP negative", lambda: ga.selecting("rws", X, FIT, -0.5), ValueError, ["GGAP", "-0.5"]),
    ("selecting SUBPOP zero", lambda: ga.selecting("rws", X, FIT, 0.5, 0), ValueError, ["SUBPOP", "0"]),
    ("selecting SUBPOP above rows", lambda: ga.selecting("rws", X, FIT, 0.5, 11), ValueError, ["SUBPOP", "11"]),
    ("selecting empty", lambda: ga.selecting("rws", np.zeros((0, 3)), np.zeros((0, 1))), ValueError, ["Chrom"]),
]


@pytest.mark.parametrize("what, call, exc, needles", CASES, ids=[c[0] for c in CASES])
def test_bad_argument_is_named_with_its_value(what, call, exc, needles):
    X_before, FD_before = X.copy(), FD.copy()
    with pytest.raises(exc) as info:
        call()
    message = str(info.value)
    for needle in needles:
        assert needle.lower() in message.lower(), (what, message)
    np.testing.assert_array_equal(X, X_before)
    np.testing.assert_array_equal(FD, FD_before)
    # the error path releases what it took
    refs = [sys.getrefcount(a) for a in (X, FD, OBJ, FIT)]
    for _ in range(20):
        try:
            call()
        except exc:
            pass
    assert [sys.getrefcount(a) for a in (X, FD, OBJ, FIT)] == refs


NEG_NAN = np.frombuffer(np.uint64(0xFFF8000000000001).tobytes(), dtype=np.float64)[0]


@pytest.mark.parametrize("value, proportional_ok, tournament_ok", [
    (0.0, True, True),
    (-0.0, True, True),
    (5e-324, True, True),              # the smallest subnormal
    (1.7976931348623157e308, True, True),
    (-5e-324, False, True),
    (-1.0, False, True),
    (np.inf, False, True),
    (-np.inf, False, True),
    (np.nan, False, False),
    (NEG_NAN, False, False),          # a NaN with the sign bit set
], ids=["0", "-0", "subnormal", "max", "-subnormal", "-1", "inf", "-inf", "nan", "-nan"])
@pytest.mark.parametrize("rows, at", [(1, 0), (7, 6), (37, 33), (1000, 999)])
def test_fitness_values_each_operator_accepts(value, proportional_ok, tournament_ok, rows, at):
    # one odd value among valid ones, in a lane of a vector, in a loop's tail or alone
    Chrom = np.arange(rows * 2.0).reshape(rows, 2)
    FitnV = np.linspace(0.5, 2.0, rows)[:, None]
    FitnV[at, 0] = value
    for name, ok in [("rws", proportional_ok), ("sus", proportional_ok), ("tour", tournament_ok),
                     ("etour", tournament_ok)]:
        if ok:
            assert ga.selecting(name, Chrom, FitnV)[0].shape == (rows, 2)
        else:
            with pytest.raises(ValueError, match=f"FitnV.*row {at}"):
                ga.selecting(name, Chrom, FitnV)
