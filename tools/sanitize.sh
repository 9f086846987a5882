#!/usr/bin/env bash
# Build both extensions with AddressSanitizer and UndefinedBehaviorSanitizer in a fresh virtual environment and run
# the whole test suite under them.
#
#   tools/sanitize.sh [pytest arguments...]
#
# Environment:
#   PYTHON                  interpreter to build for (default: python3)
#   SANITIZE_DIR            scratch directory for the venv and the build tree (default: a new mktemp directory,
#                           removed at the end unless KEEP_SANITIZE_DIR=1)
#   CMAKE_BUILD_PARALLEL_LEVEL  compile jobs (default: 4)
#
# The exit status is pytest's: 0 only when every test passed and no sanitizer fired (a sanitizer report aborts the
# interpreter, which pytest cannot swallow).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
python="${PYTHON:-python3}"
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-4}"

if [[ -n "${SANITIZE_DIR:-}" ]]; then
  work="$SANITIZE_DIR"
  rm -rf "$work/venv" "$work/build"
  mkdir -p "$work"
else
  work="$(mktemp -d "${TMPDIR:-/tmp}/quillmere-sanitize.XXXXXX")"
  if [[ "${KEEP_SANITIZE_DIR:-0}" != 1 ]]; then
    trap 'rm -rf "$work"' EXIT
  fi
fi
venv="$work/venv"

echo "== sanitize: fresh virtual environment in $venv"
"$python" -m venv "$venv"
"$venv/bin/python" -m pip install -q --upgrade pip
"$venv/bin/python" -m pip install -q scikit-build-core "nanobind==2.15.0" "numpy>=2.0"

echo "== sanitize: building with QUILLMERE_SANITIZE=ON (build tree $work/build)"
QUILLMERE_SANITIZE=ON "$venv/bin/python" -m pip install -q --no-build-isolation \
  -Cbuild-dir="$work/build" "$here[test]"

# The extensions must really carry the instrumentation, or a clean run proves nothing. (Importing them here
# would abort: the runtime is not preloaded yet.)
platlib="$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')"
shopt -s nullglob
objects=("$platlib"/quillmere*.so "$platlib"/morvex/_kernels*.so)
if [[ ${#objects[@]} -ne 2 ]]; then
  echo "sanitize: expected the two extension modules in $platlib, found: ${objects[*]:-none}" >&2
  exit 2
fi
for so in "${objects[@]}"; do
  if ! nm -D "$so" | grep ' U __asan_init' >/dev/null; then  # grep -q would cut nm's pipe short
    echo "sanitize: $so is not built with AddressSanitizer" >&2
    exit 2
  fi
done

# The interpreter itself is not instrumented, so the runtime has to be loaded first. PYTHONMALLOC=malloc sends
# every Python object through the intercepted malloc, so a reference-count fault that frees an object too early is
# seen as a use after free instead of disappearing into the interpreter's own pools. Leak detection stays off:
# the interpreter keeps memory alive at exit on purpose. allocator_may_return_null lets absurd allocation sizes in
# the tests come back as MemoryError instead of an allocator report.
# libstdc++ is preloaded too: the runtime resolves the real __cxa_throw when it starts, and C++ extensions loaded
# later (matplotlib's among them) would otherwise abort at their first exception.
libasan="$(${CXX:-g++} -print-file-name=libasan.so)"
libstdcxx="$(${CXX:-g++} -print-file-name=libstdc++.so)"
for lib in "$libasan" "$libstdcxx"; do
  if [[ ! -e "$lib" ]]; then
    echo "sanitize: $lib not found" >&2
    exit 2
  fi
done

echo "== sanitize: running the test suite under ASan + UBSan"
cd "$here"
status=0
env LD_PRELOAD="$libasan $libstdcxx" \
    PYTHONMALLOC=malloc \
    ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:abort_on_error=1:strict_init_order=1:detect_stack_use_after_return=0" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
    MPLBACKEND=Agg \
    "$venv/bin/python" -m pytest -p no:cacheprovider "$@" || status=$?

if [[ $status -eq 0 ]]; then
  echo "== sanitize: clean"
else
  echo "== sanitize: FAILED (pytest exit status $status)" >&2
fi
exit $status
