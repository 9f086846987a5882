"""Module initialisation of the extension: namespace, entry point, failing imports."""

import builtins
import ctypes
import json
import pathlib
import shutil
import subprocess
import sys
import textwrap
import time

import numpy
import pytest

OWN_ENTRIES = ["__builtins__", "np", "ga", "time", "quillmere", "__test__"]
# what the interpreter's import machinery adds to any extension module
INTERPRETER_ENTRIES = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}


def run_python(code, *args, flags=()):
    proc = subprocess.run([sys.executable, *flags, "-c", textwrap.dedent(code), *args],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


def test_fresh_import_builds_the_namespace_in_order_without_warnings():
    # -W error: a version mismatch warning would turn into an import failure here
    keys = run_python("""
        import json, quillmere
        print(json.dumps(list(vars(quillmere))))
    """, flags=("-W", "error::RuntimeWarning"))
    assert [k for k in keys if k in OWN_ENTRIES] == OWN_ENTRIES
    assert set(keys) - set(OWN_ENTRIES) <= INTERPRETER_ENTRIES


def test_namespace_contents(qm):
    import morvex
    ns = vars(qm)
    assert qm.__doc__ is None
    assert ns["__builtins__"] is builtins          # the module itself, not its dictionary
    assert ns["np"] is numpy
    assert ns["ga"] is morvex
    assert ns["time"] is time
    assert ns["__test__"] == {} and type(ns["__test__"]) is dict
    assert ns["quillmere"].__name__ == "quillmere" and callable(ns["quillmere"])
    assert sys.modules["quillmere"] is qm


def test_entry_point_called_again_returns_the_same_module_unchanged(qm, namespace):
    entry = ctypes.PyDLL(qm.__file__).PyInit_quillmere
    entry.restype = ctypes.py_object
    marker = object()
    namespace["ga"] = marker
    function = qm.quillmere
    assert entry() is qm
    assert namespace["ga"] is marker and qm.quillmere is function


IMPORT_FAILURE = """
    import importlib, json, sys, traceback
    shadow, target = sys.argv[1], sys.argv[2]
    if shadow:
        sys.path.insert(0, shadow)
    else:
        # a built-in module cannot be shadowed on sys.path: block it in sys.modules instead
        import numpy, morvex
        saved, sys.modules[target] = sys.modules[target], None
    out = {}
    try:
        import quillmere
    except ImportError as exc:
        out["error"] = [type(exc).__name__, str(exc)]
        out["entries"] = [[f.name, f.filename, f.lineno] for f in traceback.extract_tb(exc.__traceback__)]
    stale = sys.modules.get("quillmere")
    out["stale"] = None if stale is None else [k for k in vars(stale) if k in ("np", "ga", "time", "quillmere")]
    # the obstacle goes away: a new import runs the whole initialisation again
    if shadow:
        sys.path.remove(shadow)
        sys.modules.pop(target, None)
    else:
        sys.modules[target] = saved
    del sys.modules["quillmere"]
    importlib.invalidate_caches()
    import quillmere, numpy, morvex, time
    out["retry"] = [quillmere.np is numpy, quillmere.ga is morvex, quillmere.time is time,
                    callable(quillmere.quillmere), quillmere is not stale]
    print(json.dumps(out))
"""


@pytest.mark.parametrize("target, line, stored", [
    ("numpy", 3, []),
    ("morvex", 4, ["np"]),
    ("time", 5, ["np", "ga"]),
])
def test_failing_import_adds_one_init_entry_and_a_later_import_retries(tmp_path, target, line, stored):
    shadow_file = tmp_path / f"{target}.py"
    if target == "time":
        shadow, message = "", "import of time halted; None in sys.modules"
    else:
        shadow, message = str(tmp_path), f"{target} shadowed for this test"
        shadow_file.write_text(f"raise ImportError('{message}')\n")
    out = run_python(IMPORT_FAILURE, shadow, target)

    assert out["error"] == [("ModuleNotFoundError" if target == "time" else "ImportError"), message]
    entries = [e for e in out["entries"] if e[1] != str(shadow_file)]
    # the entry sits directly above the frames of the failing import
    assert entries[-1] == ["init quillmere", "morvex\\quillmere", line]
    assert [e[0] for e in out["entries"]].count("init quillmere") == 1
    # the half-made module stays in sys.modules with what was stored before the failure
    assert out["stale"] == stored
    assert out["retry"] == [True] * 5


def test_import_inside_a_package_keeps_absolute_imports_and_adds_the_bare_name(qm, tmp_path):
    package = tmp_path / "pkg"
    package.mkdir()
    (package / "__init__.py").write_text("")
    # a sibling named numpy must not be picked up: the imports are absolute
    (package / "numpy.py").write_text("raise ImportError('relative import tried')\n")
    shutil.copy(qm.__file__, package / pathlib.Path(qm.__file__).name)
    out = run_python("""
        import json, sys
        sys.path.insert(0, sys.argv[1])
        import pkg.quillmere as inner, numpy
        print(json.dumps([inner.__name__, sys.modules["quillmere"] is inner, inner.np is numpy,
                          inner.__file__.startswith(sys.argv[1])]))
    """, str(tmp_path))
    assert out == ["pkg.quillmere", True, True, True]
