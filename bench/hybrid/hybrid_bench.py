"""Hybrid search from Python: top-10 by vector + BM25 + reciprocal rank fusion, one query
at a time, ruzorira's search_hybrid against lancedb's hybrid query (IVF_HNSW_SQ vector
index, its native full-text index, RRF reranker) on the same documents and queries; then
the cost of a Python hook that hands the hits back unchanged.

Documents: clustered unit vectors (seeded) and ~100-word texts, 80 words from a Zipf
vocabulary and 20 from their cluster's topic words. A query is a vector near a cluster
centre and four words: two topic words of that cluster and two mid-frequency words.
Both stores build their indexes before the clock starts (ours at its first search) and
see a warm-up pass; the figure is the better of two timed passes. Our fusion weighs
the text ranking as much as the vector ranking (hybrid_alpha 2/3), as lancedb's RRF does."""
import os
import shutil
import sys
import tempfile
import time

import numpy as np

os.environ.setdefault("LANCE_LOG", "error")

QUICK = os.environ.get("RZ_BENCH_QUICK") == "1"
N = 20_000 if QUICK else 100_000
NQ = 200 if QUICK else 1000
DIM = 768
K = 10
CLUSTERS = 100
VOCAB = 30_000
ZIPF_S = 1.07
TOPIC_WORDS = 50
ZIPF_PER_DOC, TOPIC_PER_DOC = 80, 20
WARMUP = 50
HOOK_QUERIES, HOOK_REPS = 200, 5
CPU_MS = []  # CPU time per query of each timed run, in order
# text_boost = (1 - alpha) * 3 = 1: both rankings weigh the same, as in lancedb's RRF
ALPHA = 2.0 / 3.0


def make_data():
    rng = np.random.default_rng(1234)
    centers = rng.standard_normal((CLUSTERS, DIM)).astype(np.float32)
    labels = rng.integers(0, CLUSTERS, N)
    x = centers[labels] + 0.6 * rng.standard_normal((N, DIM)).astype(np.float32)
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    p = 1.0 / np.arange(1, VOCAB + 1) ** ZIPF_S
    p /= p.sum()
    words = rng.choice(VOCAB, size=(N, ZIPF_PER_DOC), p=p)
    topics = rng.integers(0, TOPIC_WORDS, size=(N, TOPIC_PER_DOC))
    texts = []
    for i in range(N):
        toks = [f"w{w}" for w in words[i]] + [f"t{labels[i]}x{t}" for t in topics[i]]
        order = rng.permutation(len(toks))
        texts.append(" ".join(toks[j] for j in order))
    ql = rng.integers(0, CLUSTERS, NQ)
    q = centers[ql] + 0.6 * rng.standard_normal((NQ, DIM)).astype(np.float32)
    q /= np.linalg.norm(q, axis=1, keepdims=True)
    qtexts = []
    for i in range(NQ):
        t = rng.choice(TOPIC_WORDS, 2, replace=False)
        m = rng.integers(100, 5000, 2)
        qtexts.append(f"t{ql[i]}x{t[0]} w{m[0]} t{ql[i]}x{t[1]} w{m[1]}")
    return x.astype(np.float32), texts, q.astype(np.float32), qtexts


def timed(fn, q, qt):
    for i in range(min(WARMUP, len(q))):
        fn(q[i], qt[i])
    best, res, cpu = float("inf"), None, float("inf")
    for _ in range(2):
        t, c = time.perf_counter(), time.process_time()
        out = [fn(v, s) for v, s in zip(q, qt)]
        best = min(best, time.perf_counter() - t)
        cpu = min(cpu, time.process_time() - c)  # all threads of the process
        res = out
    CPU_MS.append(cpu / len(q) * 1e3)
    return res, best


class PassThrough:
    def on_post_search(self, hits, ctx):
        return hits


def run_ruzorira(tmp, x, texts, q, qt):
    import ruzorira
    db = ruzorira.RuzoriRA(os.path.join(tmp, "rz.odb"), dim=DIM, sync_mode="normal",
                           expected_nodes=N)
    t = time.perf_counter()
    ids = []
    for s in range(0, N, 10_000):
        ids += db.batch_insert(list(x[s:s + 10_000]), [{"i": i} for i in range(s, min(N, s + 10_000))])
    for nid, text in zip(ids, texts):
        db.index_text(nid, text)
    db.build_text_index()
    db.search_hybrid(q[0], qt[0], top_k=K, hybrid_alpha=ALPHA)  # builds the vector index
    build_s = time.perf_counter() - t

    def search(v, s):
        return [h.id - 1 for h in db.search_hybrid(v, s, top_k=K, hybrid_alpha=ALPHA)]
    res, secs = timed(search, q, qt)
    # hook overhead: per query, the best of a few runs with a hook that returns its
    # input and of as many without, interleaved so that load shifts hit both alike;
    # counted in CPU time of this thread (a search runs on its caller's thread), which a
    # busy machine does not inflate the way it does wall time
    hook = PassThrough()
    diffs, same = [], True
    for j in range(min(HOOK_QUERIES, len(q))):
        best = [float("inf"), float("inf")]
        for _ in range(HOOK_REPS):
            for i, h in enumerate((None, hook)):
                if h is None:
                    db.clear_hook()
                else:
                    db.set_hook(h)
                t = time.thread_time()
                got = search(q[j], qt[j])
                best[i] = min(best[i], time.thread_time() - t)
                same = same and got == res[j]
        diffs.append(best[1] - best[0])
    db.clear_hook()
    assert same, "a pass-through hook changed the results"
    db.close()
    return build_s, len(q) / secs, res, float(np.median(diffs)) * 1e6


def run_lancedb(tmp, x, texts, q, qt):
    import lancedb
    import pyarrow as pa
    from lancedb.index import FTS, HnswSq
    from lancedb.rerankers import RRFReranker
    db = lancedb.connect(os.path.join(tmp, "lance"))
    t = time.perf_counter()
    table = pa.table({"id": np.arange(N), "text": texts,
                      "vector": pa.FixedSizeListArray.from_arrays(pa.array(x.reshape(-1)), DIM)})
    tbl = db.create_table("b", table)
    tbl.create_index("vector", config=HnswSq(distance_type="cosine"))  # IVF_HNSW_SQ
    tbl.create_index("text", config=FTS())
    build_s = time.perf_counter() - t
    rrf = RRFReranker()

    def search(v, s):
        r = (tbl.search(query_type="hybrid").vector(v).text(s).distance_type("cosine")
             .limit(K).rerank(rrf).select(["id"]).to_arrow())
        return r["id"].to_pylist()
    res, secs = timed(search, q, qt)
    return build_s, len(q) / secs, res


def overlap(a, b):
    return float(np.mean([len(set(x) & set(y)) / K for x, y in zip(a, b)]))


def main():
    import lancedb
    import ruzorira  # noqa: F401
    t = time.perf_counter()
    x, texts, q, qt = make_data()
    print(f"data: {N} docs x {DIM}-d, ~{ZIPF_PER_DOC + TOPIC_PER_DOC} words each "
          f"(Zipf s={ZIPF_S} over {VOCAB} words + cluster topic words), {NQ} queries, "
          f"top-{K}; generated in {time.perf_counter() - t:.1f} s; lancedb {lancedb.__version__}; "
          f"load {os.getloadavg()[0]:.1f}", flush=True)
    tmp = tempfile.mkdtemp(prefix="rzhybrid")
    try:
        rb, rqps, rres, hook_us = run_ruzorira(tmp, x, texts, q, qt)
        print(f"ruzorira   build {rb:7.2f} s  hybrid qps {rqps:8.1f}  cpu {CPU_MS[0]:6.2f} ms/query  "
              f"pass-through hook {hook_us:6.1f} us/search (median)", flush=True)
        lb, lqps, lres = run_lancedb(tmp, x, texts, q, qt)
        print(f"lancedb    build {lb:7.2f} s  hybrid qps {lqps:8.1f}  cpu {CPU_MS[-1]:6.2f} ms/query",
              flush=True)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print(f"top-10 overlap between the two: {overlap(rres, lres):.3f}; load "
          f"{os.getloadavg()[0]:.1f}", flush=True)
    qps = rqps
    print(f"cpu per query: ruzorira {CPU_MS[0]:.2f} ms, lancedb {CPU_MS[-1]:.2f} ms, "
          f"ratio {CPU_MS[-1] / CPU_MS[0]:.2f}", flush=True)
    print(f"RESULT hybrid_qps={qps:.1f} lancedb_hybrid_qps={lqps:.1f} "
          f"ratio_hybrid={qps / lqps:.2f} hook_overhead_us={hook_us:.1f}")


if __name__ == "__main__":
    sys.exit(main())
