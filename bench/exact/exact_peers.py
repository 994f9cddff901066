"""faiss-cpu (the PyPI wheel) on the exact benchmark's data: IndexFlatIP, one query at a
time, top-k, at 1 and 8 threads. Args: path n dim queries k. Prints key=value figures."""
import sys
import time

import faiss
import numpy as np


def main():
    path, n, dim, queries, k = sys.argv[1], *map(int, sys.argv[2:6])
    # Mapped, not read: the index's own copy is the only one in this process's memory.
    raw = np.memmap(path, dtype=np.float32, mode="r")
    data = raw[: n * dim].reshape(n, dim)
    qs = np.array(raw[n * dim :]).reshape(queries, dim)
    index = faiss.IndexFlatIP(dim)
    index.add(data)
    del raw, data
    out = [f"faiss_pip_version={faiss.__version__}"]
    for threads in (1, 2, 8):
        faiss.omp_set_num_threads(threads)
        times = []
        for q in range(queries):
            t0 = time.perf_counter()
            index.search(qs[q : q + 1], k)
            times.append((time.perf_counter() - t0) * 1e3)
        times.sort()
        out.append(f"faiss_pip_ms_{threads}t={times[len(times) // 2]:.3f}")
    print(" ".join(out))


if __name__ == "__main__":
    main()
