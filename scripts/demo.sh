#!/usr/bin/env bash
# Builds the module into .venv (installing what is missing), then runs what a user
# runs: the Python quickstart, and the approximate search at its default settings
# against the exact scan on a generated set large enough to build the index.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
"$root/.venv/bin/python" "$root/examples/demo.py"
echo
exec "$root/.venv/bin/python" "$root/examples/ann_demo.py"
