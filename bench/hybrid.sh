# Builds the module into .venv and runs the hybrid-search benchmark with lancedb there.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
bash "$root/scripts/setup.sh" >/dev/null
exec "$root/.venv/bin/python" "$here/hybrid_bench.py"
