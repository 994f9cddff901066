"""Default search on data families outside the recall grid, against hnswlib.

    .venv/bin/python bench/ann_python/off_grid.py aniso:128 sparse90:384 ...

Each FAMILY:DIM draws n rows (RZ_OFF_GRID_ROWS, default 100,000) and 300 held-out queries
with numpy (seeded by the name), takes the exact cosine top-10 in float64, and times
single queries on one core (RZ_OFF_GRID_CORE, default 0; CPU time, best of two passes):
ours at the defaults (`search(q, top_k=10, min_score=-1.0)`, the index built by the
first search) and hnswlib 0.8.0 (M 16, efConstruction 200) at the smallest ef of
16-2048 reaching our recall. Builds run on every core. Families: gauss, uniform;
aniso (100 clusters, spread 0.3, each dimension scaled by exp(1.5 N(0, 1))); lowrank8
(rank 8 plus noise 0.01); offset2 / offset10 (100 clusters, spread 0.3, plus 2 or 10 on
every component); relu (100 clusters, spread 0.5, below zero cut to zero, plus 0.001);
sparse90 (100 clusters, spread 0.3, nine components in ten set to zero); int8 (100
clusters, spread 0.3, times 4, rounded, within +-127)."""
import os
import shutil
import sys
import tempfile
import time
import zlib

import hnswlib
import numpy as np

import ruzorira

N = int(os.environ.get("RZ_OFF_GRID_ROWS", "100000"))
NQ = 300
CORE = int(os.environ.get("RZ_OFF_GRID_CORE", "0"))
EFS = [16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512, 768, 1024, 1536, 2048]


def mixture(rng, n, dim, clusters, spread):
    centres = rng.standard_normal((clusters, dim))
    return centres[rng.integers(0, clusters, n)] + spread * rng.standard_normal((n, dim))


def draw(name, rng, n, dim):
    if name == "gauss":
        return rng.standard_normal((n, dim))
    if name == "uniform":
        return rng.random((n, dim))
    if name == "aniso":
        return mixture(rng, n, dim, 100, 0.3) * np.exp(1.5 * rng.standard_normal(dim))
    if name == "lowrank8":
        coords = rng.standard_normal((n, 8))
        return coords @ rng.standard_normal((8, dim)) + 0.01 * rng.standard_normal((n, dim))
    if name in ("offset2", "offset10"):
        return mixture(rng, n, dim, 100, 0.3) + float(name[len("offset"):])
    if name == "relu":
        return np.maximum(mixture(rng, n, dim, 100, 0.5), 0) + 1e-3
    if name == "sparse90":
        x = mixture(rng, n, dim, 100, 0.3)
        x[rng.random(x.shape) < 0.9] = 0
        return x
    if name == "int8":
        return np.round(mixture(rng, n, dim, 100, 0.3) * 4).clip(-127, 127)
    raise SystemExit(f"unknown family {name}")


def one_core():
    os.sched_setaffinity(0, {CORE})


def all_cores():
    os.sched_setaffinity(0, set(range(os.cpu_count() or 1)))


def timed(fn, queries):
    best = float("inf")
    for _ in range(2):
        t = time.process_time()
        out = [fn(v) for v in queries]
        best = min(best, (time.process_time() - t) / len(queries))
    return out, best * 1e6


def cell(spec):
    name, dim = spec.split(":")
    dim = int(dim)
    rng = np.random.default_rng(zlib.crc32(spec.encode()))
    x = draw(name, rng, N + NQ, dim).astype(np.float32)
    q, x = x[N:], x[:N]
    xd = x.astype(np.float64)
    qd = q.astype(np.float64)
    xd /= np.linalg.norm(xd, axis=1, keepdims=True)
    qd /= np.linalg.norm(qd, axis=1, keepdims=True)
    truth = np.argsort(-(qd @ xd.T), axis=1)[:, :10]
    del xd

    def recall(found):
        return float(np.mean([len(set(f) & set(truth[i])) / 10 for i, f in enumerate(found)]))

    d = tempfile.mkdtemp(prefix="rz_offgrid")
    try:
        db = ruzorira.RuzoriRA(os.path.join(d, "s.odb"), dim=dim)
        all_cores()
        db.batch_insert(x, [{} for _ in range(N)])
        db.search(q[0], top_k=10, min_score=-1.0)
        one_core()
        hits, ours_us = timed(
            lambda v: [h.id - 1 for h in db.search(v, top_k=10, min_score=-1.0)], q)
        ours = recall(hits)
        exact = recall([[h.id - 1 for h in db.search_exact(v, top_k=10)] for v in q])
        db.close()
    finally:
        shutil.rmtree(d)

    all_cores()
    index = hnswlib.Index(space="cosine", dim=dim)
    index.init_index(max_elements=N, ef_construction=200, M=16, random_seed=100)
    index.add_items(x, np.arange(N), num_threads=-1)
    one_core()
    line = f"{spec:14s} ours {ours:.4f} (exact scan {exact:.4f}) {ours_us:.0f} us | hnswlib "
    best_seen = None
    for ef in EFS:
        index.set_ef(ef)
        labels, _ = index.knn_query(q, k=10, num_threads=1)
        r = recall(labels)
        if r >= ours - 1e-9:
            _, peer_us = timed(lambda v: index.knn_query(v, k=10, num_threads=1), q)
            return line + f"ef {ef} {r:.4f} {peer_us:.0f} us | ratio {peer_us / ours_us:.2f}"
        best_seen = (ef, r)
    return line + f"below ours: {best_seen[1]:.4f} at ef {best_seen[0]}"


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    for spec in sys.argv[1:]:
        print(cell(spec), flush=True)


if __name__ == "__main__":
    main()
