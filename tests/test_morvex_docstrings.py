"""The Examples sections of morvex's docstrings run as written."""
from __future__ import annotations

import doctest
import importlib

import pytest

MODULES = ["morvex._core", "morvex._permutation", "morvex._random", "morvex.plot", "morvex.optimize", "morvex.evolution",
           "morvex._encoding", "morvex.problems"]


@pytest.mark.parametrize("name", MODULES)
def test_docstring_examples(name, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # examples that save figures write here
    monkeypatch.setenv("MPLBACKEND", "Agg")
    module = importlib.import_module(name)
    finder = doctest.DocTestFinder(exclude_empty=True)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    tests = [t for t in finder.find(module, name) if t.examples]
    for test in tests:
        runner.run(test)
    failed, attempted = runner.summarize(verbose=False)
    assert attempted > 0, f"no docstring examples found in {name}"
    assert failed == 0, f"{failed} of {attempted} docstring examples of {name} failed (see the output above)"
