# Builds the module (Release) into .venv and runs the comparison there; bench/run has
# built bench_ann_python, the engine-only timing, beside it.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$RZ_BENCH_ROOT
bash "$root/scripts/setup.sh" >/dev/null
exec "$root/.venv/bin/python" "$here/ann_python_bench.py"
