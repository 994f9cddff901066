#!/usr/bin/env bash
# The whole test run: set-up, the C++ suite, the C++ suite again under
# AddressSanitizer + UBSan, then the Python suite against the installed module.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)
start=$(date +%s)

bash scripts/setup.sh
export PATH="$root/.venv/bin:$PATH"

echo "== C++ tests"
cmake -S . -B build/dev -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/dev -j "$jobs"
ctest --test-dir build/dev -j "$jobs" --output-on-failure

echo "== C++ tests under AddressSanitizer + UBSan"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DRUZORIRA_SANITIZE=ON >/dev/null
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan -j "$jobs" --output-on-failure

echo "== Python tests"
set +e
.venv/bin/python -m pytest -q tests/python
rc=$?
set -e
if [ $rc -eq 5 ]; then
  # exit 5 means no test was collected: a failure only when test files exist
  if ls tests/python/test_*.py >/dev/null 2>&1; then exit 5; fi
  rc=0
fi
echo "== test run took $(( $(date +%s) - start )) s"
exit $rc
