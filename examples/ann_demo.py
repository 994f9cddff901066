"""Approximate search at its default settings against the exact scan.

A generated set of clustered vectors, large enough that the first search builds the
ZeVUza index (10000 nodes and more). Every query is asked twice: `search` with nothing
but top_k (the index, re-scored exactly) and `search_exact` (every vector scored). Prints
the recall of the approximate answers against the exact ones and the queries per second
of each, single-threaded and through `search_batch`.
"""
import os
import sys
import tempfile
import time

import numpy as np

import ruzorira

N = int(os.environ.get("RZ_DEMO_N", "50000"))
DIM = 384
CLUSTERS = 200
QUERIES = 300
TOP_K = 10


def clustered(rng, n):
    centres = rng.standard_normal((CLUSTERS, DIM)).astype(np.float32)
    labels = rng.integers(0, CLUSTERS, n)
    x = centres[labels] + 0.8 * rng.standard_normal((n, DIM)).astype(np.float32)
    return x.astype(np.float32), labels


def rate(n, seconds):
    return n / seconds if seconds > 0 else float("inf")


def main():
    rng = np.random.default_rng(2026)
    x, labels = clustered(rng, N)
    # Queries near stored vectors, none of them stored.
    picks = rng.integers(0, N, QUERIES)
    queries = x[picks] + 0.3 * rng.standard_normal((QUERIES, DIM)).astype(np.float32)
    print(f"approximate against exact: {N} vectors of {DIM} dimensions in {CLUSTERS} clusters, "
          f"{QUERIES} queries, top_k={TOP_K}")

    with tempfile.TemporaryDirectory() as tmp:
        db = ruzorira.RuzoriRA(os.path.join(tmp, "ann.odb"), dim=DIM)
        t = time.perf_counter()
        db.batch_insert(x, [{"cluster": int(c)} for c in labels])
        print(f"  inserted {len(db)} nodes in {time.perf_counter() - t:.2f} s")

        t = time.perf_counter()
        db.search(queries[0], top_k=TOP_K)
        print(f"  first search (builds the index): {time.perf_counter() - t:.2f} s")

        t = time.perf_counter()
        approx = [db.search(q, top_k=TOP_K) for q in queries]
        approx_s = time.perf_counter() - t
        t = time.perf_counter()
        exact = [db.search_exact(q, TOP_K) for q in queries]
        exact_s = time.perf_counter() - t
        t = time.perf_counter()
        batched = db.search_batch(list(queries), top_k=TOP_K)
        batch_s = time.perf_counter() - t

        found = sum(len({h.id for h in a} & {h.id for h in e}) for a, e in zip(approx, exact))
        wanted = sum(len(e) for e in exact)
        recall = found / wanted
        short = sum(len(a) < TOP_K for a in approx)
        same = sum([h.id for h in a] == [h.id for h in b] for a, b in zip(approx, batched))
        db.close()

    print(f"  search (defaults: recall_k=0, rerank_k=0, expand_depth=0, min_score=0.5): "
          f"recall@{TOP_K} {recall:.4f}, {rate(QUERIES, approx_s):.0f} queries/s"
          + (f" ({short} answers cut short by min_score)" if short else ""))
    print(f"  search_exact (every vector scored):  recall@{TOP_K} 1.0000, "
          f"{rate(QUERIES, exact_s):.0f} queries/s")
    print(f"  search_batch (same settings, all threads): {rate(QUERIES, batch_s):.0f} queries/s, "
          f"{same} of {QUERIES} answers identical to search")
    if recall < 0.9:
        print("recall below 0.9: the index is not doing its job", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
