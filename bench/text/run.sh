# Runs bench_text with the peers' Python (the virtual environment bench/run installs
# bench/text/pydeps into) and the tantivy / bm25s peer script.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export RZ_BENCH_PYTHON="$RZ_BENCH_ROOT/.venv/bin/python"
export RZ_BENCH_PEERS="$here/text_peers.py"
exec "$RZ_BENCH_BIN"
