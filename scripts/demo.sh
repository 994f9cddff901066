#!/usr/bin/env bash
# Builds the module into .venv (installing what is missing) and runs the demo, then
# builds and runs the C++ index demo (approximate search against the exact scan).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
"$root/.venv/bin/python" "$root/examples/demo.py"
cmake -S "$root" -B "$root/build/demo" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DRUZORIRA_BUILD_TESTS=OFF -DRUZORIRA_BUILD_FUZZ=OFF -DRUZORIRA_BUILD_EXAMPLES=ON >/dev/null
cmake --build "$root/build/demo" --target zevuza_demo >/dev/null
exec "$root/build/demo/examples/zevuza_demo"
