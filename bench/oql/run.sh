# Runs bench_oql with the peers' Python (the virtual environment bench/run installs
# bench/oql/pydeps into) and the kuzu peer script.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export RZ_BENCH_PYTHON="$RZ_BENCH_ROOT/.venv/bin/python"
export RZ_BENCH_PEERS="$here/oql_peers.py"
exec "$RZ_BENCH_BIN"
