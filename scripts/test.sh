#!/usr/bin/env bash
# The whole test run: set-up, the formatting check, the C++ suite with warnings as
# errors (benchmarks and the Python module compiled, benchmarks not run; layer checks;
# fuzz corpora replayed), the C++ suite again under AddressSanitizer + UBSan (but the
# tests at benchmark size, named *AtScale*; the slowest tests at smaller sizes), the
# concurrency tests under ThreadSanitizer, then the Python suite against the module
# installed from the C++ stage's build (the same objects, not compiled a second time).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)
start=$(date +%s)

# Formatting check: 1 checks every C++ file with clang-format (RUZORIRA_CHECK_FORMAT=0 skips).
check_format=${RUZORIRA_CHECK_FORMAT:-1}

# Per stage: wall seconds and the CPU seconds of the commands it ran (user + system),
# so a run on a busy or a smaller machine can still be compared.
times_file=$(mktemp)
trap 'rm -f "$times_file" "$times_file.cpu"' EXIT
cpu_seconds() {  # CPU time used so far by finished child processes
  times >"$times_file"  # in this shell: a subshell would count only its own children
  tail -n 1 "$times_file" | awk '{ t = 0; for (i = 1; i <= 2; i++) { split($i, p, "m");
    t += p[1] * 60 + substr(p[2], 1, length(p[2]) - 1) } printf "%d", t }'
}
timings=()
stage_start=$start
stage_cpu=0
stage() {  # stage NAME: closes the previous stage's timer, announces the next
  local now cpu
  now=$(date +%s)
  cpu_seconds >"$times_file.cpu"
  cpu=$(cat "$times_file.cpu")
  [ -n "${stage_name:-}" ] &&
    timings+=("$(printf '%5d s wall %6d s CPU  %s' $((now - stage_start)) $((cpu - stage_cpu)) "$stage_name")")
  stage_name=$1
  stage_start=$now
  stage_cpu=$cpu
  [ -n "$1" ] && echo "== $1"
  return 0
}

stage "Set-up"
# The three build trees, the environment and the compilers' temporary files take about
# 4 GB; a full disk otherwise shows up only as a compiler's write error much later.
for dir in "$root" "${TMPDIR:-/tmp}"; do
  free_kb=$(df -Pk "$dir" | awk 'NR == 2 { print $4 }')
  if [ -n "$free_kb" ] && [ "$free_kb" -lt $((4 * 1024 * 1024)) ]; then
    echo "warning: only $((free_kb / 1024)) MB free under $dir; the test run needs about 4 GB" >&2
  fi
done
setup_opts=(--deps-only --bench --tsan)
[ "$check_format" = 1 ] && setup_opts+=(--format)
bash scripts/setup.sh "${setup_opts[@]}"
export PATH="$root/.venv/bin:$PATH"

if [ "$check_format" = 1 ]; then
  stage "Formatting"
  bash scripts/format.sh --check
fi

stage "C++ tests (warnings are errors; benchmarks compiled, not run)"
cmake --preset ci -DRUZORIRA_BUILD_PYTHON=ON >/dev/null
cmake --build --preset ci -j "$jobs"
ctest --preset ci -j "$jobs"

stage "C++ tests under AddressSanitizer + UBSan"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
# The preset runs the crash tests with 60 kills per mode (200 ran above), which keeps
# the stage short on a 2-core machine.
ctest --preset asan -j "$jobs"

stage "Concurrency tests under ThreadSanitizer"
tbb_tsan=$(bash scripts/tbb_tsan.sh)
cmake --preset tsan -DTBB_DIR="$tbb_tsan/lib/cmake/TBB" >/dev/null
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan -j "$jobs"

stage "Python tests"
# pip packs the module from build/ci: the configuration matches that stage's (build
# type; tests and fuzz targets on), so nothing is compiled again.
.venv/bin/python -m pip install -q --no-build-isolation . -C build-dir=build/ci \
  -C cmake.build-type=RelWithDebInfo -C cmake.define.RUZORIRA_BUILD_TESTS=ON \
  -C cmake.define.RUZORIRA_BUILD_FUZZ=ON \
  2> >(grep -v "is ignored: it is neither a file nor a directory" >&2)
set +e
.venv/bin/python -m pytest -q tests/python
rc=$?
set -e
if [ $rc -eq 5 ]; then
  # exit 5 means no test was collected: a failure only when test files exist
  if ls tests/python/test_*.py >/dev/null 2>&1; then exit 5; fi
  rc=0
fi
stage ""
printf '%s\n' "${timings[@]}"
echo "== test run took $(( $(date +%s) - start )) s"
exit $rc
