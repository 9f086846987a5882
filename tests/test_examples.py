"""Every script in examples/ runs, checks its own answer (exit code 0) and prints its result."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"

# What each script must print, and the plots it must write into the folder it is given.
EXPECTED = {
    "quickstart.py": (["best value found:", "finished:           yes"], []),
    "rastrigin.py": (["success: True", "trace plot written to"], ["rastrigin_trace.png"]),
    "knapsack.py": (["success: True", "of the optimum"], []),
    "spring_design.py": (["success: True", "wire diameter"], []),
    "constrained_design.py": (["within 1e-4 of the best known design: yes", "per constraint"], []),
    "subpopulations.py": (["success: True", "quadrant"], ["subpopulations_trace.png"]),
    "dask_cluster.py": (["workers: 2", "success: True"], []),
    "ask_tell.py": (["best design:", "the best possible is 1.0"], []),
    "checkpoint_resume.py": (["saved after 60 generations", "same as one uninterrupted run: yes"],
                             ["rosenbrock.checkpoint"]),
    "islands.py": (["converged", "island 3: best"], []),
    "tsp.py": (["GA + 2-opt", "tour length", "tour plot written to"], ["tsp_tour.png"]),
    "knapsack_binary.py": (["of the optimum"], []),
    "scheduling.py": (["optimum of all 9! orders"], []),
}
NEEDS = {"dask_cluster.py": "distributed"}


@pytest.mark.parametrize("name", sorted(p.name for p in EXAMPLES.glob("*.py")))
def test_example_runs_and_checks_its_answer(name, tmp_path):
    if name in NEEDS:
        pytest.importorskip(NEEDS[name])
    assert name in EXPECTED, f"examples/{name} has no expectations in this test"
    texts, plots = EXPECTED[name]
    env = dict(os.environ, MPLBACKEND="Agg", MORVEX_PLOT_DIR=str(tmp_path))
    args = [str(tmp_path)] if plots else []
    proc = subprocess.run([sys.executable, str(EXAMPLES / name), *args], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    for text in texts:
        assert text in proc.stdout
    for plot in plots:
        assert (tmp_path / plot).stat().st_size > (5000 if plot.endswith(".png") else 0)
