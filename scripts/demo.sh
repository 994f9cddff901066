#!/usr/bin/env bash
# Builds the module into .venv (installing what is missing) and runs the demo.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
exec "$root/.venv/bin/python" "$root/examples/demo.py"
