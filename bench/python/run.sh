# Builds the module into .venv and runs the Python benchmark with its peers there.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$RZ_BENCH_ROOT
bash "$root/scripts/setup.sh" >/dev/null
exec "$root/.venv/bin/python" "$here/python_bench.py"
