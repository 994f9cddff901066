# Builds the module into .venv and runs the hybrid-search benchmark with lancedb there
# (lancedb's deprecation lines about its own output columns are dropped).
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$RZ_BENCH_ROOT
bash "$root/scripts/setup.sh" >/dev/null
exec "$root/.venv/bin/python" -W ignore::DeprecationWarning "$here/hybrid_bench.py" \
  2> >(grep -v "Deprecation warning, this behavior will change" >&2)
