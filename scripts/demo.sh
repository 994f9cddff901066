#!/usr/bin/env bash
# Builds the module into .venv (installing what is missing) and runs the demo, then
# builds and runs the C++ index demo (approximate search against the exact scan).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
"$root/.venv/bin/python" "$root/examples/demo.py"
cd "$root"
cmake --preset demo >/dev/null
cmake --build --preset demo --target zevuza_demo >/dev/null
exec "$root/build/demo/examples/zevuza_demo"
