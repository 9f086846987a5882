"""Every ```python block of README.md and docs/*.md runs, and prints what the page shows.

The blocks of one page run in order in one namespace, in a scratch folder. A plain (or ``text``) block that
directly follows a python block is that block's printed output; it is compared with doctest's rules
(``...`` matches anything, runs of whitespace are equal), so a stale output fails.
"""

import contextlib
import doctest
import io
import os
import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
FENCE = re.compile(r"^```(\w*)[ \t]*\n(.*?)^```[ \t]*$", re.S | re.M)


def snippets(text):
    """[(line, code, expected output or None)] of a page's python blocks."""
    blocks = [(m.group(1), m.group(2), m.start(), m.end()) for m in FENCE.finditer(text)]
    out = []
    for i, (lang, body, start, end) in enumerate(blocks):
        if lang != "python":
            continue
        expected = None
        if i + 1 < len(blocks):
            nlang, nbody, nstart, _ = blocks[i + 1]
            if nlang in ("", "text") and not text[end:nstart].strip():
                expected = nbody
        out.append((text.count("\n", 0, start) + 1, body, expected))
    return out


def test_the_extractor_pairs_a_block_with_the_output_right_below_it():
    page = "```python\nprint(1)\n```\n\n```\n1\n```\ntext\n```python\nx = 2\n```\nwords\n```\nnot output\n```\n"
    assert [(line, exp) for line, _, exp in snippets(page)] == [(1, "1\n"), (9, None)]


@pytest.mark.parametrize("page", [p.relative_to(ROOT).as_posix() for p in PAGES])
def test_doc_snippets_run_and_print_what_the_page_shows(page, tmp_path, monkeypatch):
    pytest.importorskip("matplotlib")
    monkeypatch.setenv("MPLBACKEND", "Agg")
    monkeypatch.chdir(tmp_path)
    blocks = snippets((ROOT / page).read_text(encoding="utf-8"))
    namespace = {"__name__": "__doc_snippet__"}
    checker = doctest.OutputChecker()
    flags = doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE
    for line, code, expected in blocks:
        buffer = io.StringIO()
        with contextlib.redirect_stdout(buffer):
            exec(compile(code, f"{page}:{line}", "exec"), namespace)
        if expected is not None:
            got = buffer.getvalue()
            assert checker.check_output(expected, got, flags), (
                f"{page}:{line} printed\n{got}\nbut the page shows\n{expected}")
    import matplotlib.pyplot as plt
    plt.close("all")
    assert os.getcwd() == str(tmp_path)
