"""From Python, on the same data: bulk insert, then top-10 search with and without a
payload filter (~10 % of the nodes match), for ruzorira and its peers. Insert time runs
until the store answers at recall >= 0.95 (index builds included; ours builds its index
at the first search, so that search is counted as insert time).

Before that, ours alone: one batch_insert of the whole set handed over as the numpy
array, as list(X) and as X.tolist() (the conversion counted), for float32 and float64
arrays. `--inputs-only` runs just that part."""
import os
import shutil
import sys
import tempfile
import time

import numpy as np

os.environ.setdefault("LANCE_LOG", "error")

QUICK = os.environ.get("RZ_BENCH_QUICK") == "1"
N = 20_000 if QUICK else 100_000
DIM = 768
NQ = 200 if QUICK else 1000
K = 10
CATS = 10
FILTER_CAT = 3


def make_data():
    rng = np.random.default_rng(42)
    centers = rng.standard_normal((100, DIM)).astype(np.float32)
    labels = rng.integers(0, 100, N)
    x = centers[labels] + 0.6 * rng.standard_normal((N, DIM)).astype(np.float32)
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    ql = rng.integers(0, 100, NQ)
    q = centers[ql] + 0.6 * rng.standard_normal((NQ, DIM)).astype(np.float32)
    q /= np.linalg.norm(q, axis=1, keepdims=True)
    cats = rng.integers(0, CATS, N)
    return x.astype(np.float32), q.astype(np.float32), cats


def exact(x, q, mask=None):
    out = []
    for s in range(0, len(q), 100):
        sims = q[s:s + 100] @ x.T
        if mask is not None:
            sims[:, ~mask] = -np.inf
        out.extend(np.argsort(-sims, axis=1, kind="stable")[:, :K])
    return out


def recall(found, truth):
    return float(np.mean([len(set(f) & set(t.tolist())) / K for f, t in zip(found, truth)]))


def timed_queries(fn, qs):
    t = time.perf_counter()
    res = [fn(v) for v in qs]
    return res, len(qs) / (time.perf_counter() - t)


def run_ruzorira(tmp, x, q, cats, truth, ftruth):
    import ruzorira
    db = ruzorira.RuzoriRA(os.path.join(tmp, "rz.odb"), dim=DIM, sync_mode="normal",
                           expected_nodes=N)
    payloads = [{"cat": int(c), "name": f"n{i}"} for i, c in enumerate(cats)]
    t = time.perf_counter()
    for s in range(0, N, 10_000):
        db.batch_insert(x[s:s + 10_000], payloads[s:s + 10_000])
    db.search(q[0], top_k=K, min_score=-1.0)  # the automatic index build
    insert_s = time.perf_counter() - t
    flt = {"cat": {"$eq": FILTER_CAT}}
    res, qps = timed_queries(lambda v: [h.id - 1 for h in db.search(v, top_k=K, min_score=-1.0)], q)
    fres, fqps = timed_queries(
        lambda v: [h.id - 1 for h in db.search(v, top_k=K, min_score=-1.0, payload_filter=flt)], q)
    return insert_s, qps, recall(res, truth), fqps, recall(fres, ftruth)


def batch_input_forms(x):
    """Seconds of one batch_insert of every row of x, per way of handing the rows over
    (the conversion to a list included), the best of two rounds taken in turn."""
    import ruzorira
    forms = [("array", lambda a: a), ("list(X)", list), ("X.tolist()", lambda a: a.tolist())]
    payloads = [None] * len(x)
    best = {}
    for _ in range(2):
        for name, convert in forms:
            tmp = tempfile.mkdtemp(prefix="rzbench")
            try:
                db = ruzorira.RuzoriRA(os.path.join(tmp, "rz.odb"), dim=x.shape[1],
                                       sync_mode="normal", expected_nodes=len(x))
                t = time.perf_counter()
                db.batch_insert(convert(x), payloads)
                secs = time.perf_counter() - t
                db.close()
            finally:
                shutil.rmtree(tmp, ignore_errors=True)
            best[name] = min(best.get(name, secs), secs)
    return best


def report_input_forms(x):
    for source in ("float32", "float64"):
        t = batch_input_forms(x.astype(source))
        print(f"batch_insert {len(x)} x {x.shape[1]} {source}: " +
              "  ".join(f"{k} {v:6.2f} s" for k, v in t.items()), flush=True)
        print(f"RESULT batch_input_{source} array_s={t['array']:.2f} "
              f"list_s={t['list(X)']:.2f} tolist_s={t['X.tolist()']:.2f} "
              f"ratio_list={t['list(X)'] / t['array']:.2f} "
              f"ratio_tolist={t['X.tolist()'] / t['array']:.2f}", flush=True)


def run_chromadb(tmp, x, q, cats, truth, ftruth):
    import chromadb
    client = chromadb.PersistentClient(path=os.path.join(tmp, "chroma"))
    col = client.create_collection("bench", metadata={"hnsw:space": "cosine"})
    t = time.perf_counter()
    step = 5000
    for s in range(0, N, step):
        col.add(ids=[str(i) for i in range(s, min(N, s + step))], embeddings=x[s:s + step],
                metadatas=[{"cat": int(c)} for c in cats[s:s + step]])
    insert_s = time.perf_counter() - t
    res, qps = timed_queries(
        lambda v: [int(i) for i in col.query(query_embeddings=[v], n_results=K)["ids"][0]], q)
    fres, fqps = timed_queries(
        lambda v: [int(i) for i in col.query(query_embeddings=[v], n_results=K,
                                              where={"cat": FILTER_CAT})["ids"][0]], q)
    return insert_s, qps, recall(res, truth), fqps, recall(fres, ftruth)


def run_lancedb(tmp, x, q, cats, truth, ftruth, indexed):
    import lancedb
    import pyarrow as pa
    db = lancedb.connect(os.path.join(tmp, "lance" + ("i" if indexed else "f")))
    t = time.perf_counter()
    table = pa.table({"id": np.arange(N), "cat": cats.astype(np.int64),
                      "vector": pa.FixedSizeListArray.from_arrays(pa.array(x.reshape(-1)), DIM)})
    tbl = db.create_table("b", table)
    if indexed:
        tbl.create_index(metric="cosine", index_type="IVF_HNSW_SQ", vector_column_name="vector")
    insert_s = time.perf_counter() - t

    def search(v, where=None):
        s = tbl.search(v).metric("cosine").limit(K).select(["id", "_distance"])
        if where:
            s = s.where(where, prefilter=True)
        return s.to_arrow()["id"].to_pylist()
    res, qps = timed_queries(search, q)
    fres, fqps = timed_queries(lambda v: search(v, f"cat = {FILTER_CAT}"), q)
    return insert_s, qps, recall(res, truth), fqps, recall(fres, ftruth)


def run_qdrant(tmp, x, q, cats, truth, ftruth):
    from qdrant_client import QdrantClient, models
    client = QdrantClient(path=os.path.join(tmp, "qdrant"))
    client.create_collection("b", vectors_config=models.VectorParams(
        size=DIM, distance=models.Distance.COSINE))
    t = time.perf_counter()
    step = 2000
    for s in range(0, N, step):
        client.upsert("b", points=models.Batch(
            ids=list(range(s, min(N, s + step))), vectors=x[s:s + step].tolist(),
            payloads=[{"cat": int(c)} for c in cats[s:s + step]]))
    insert_s = time.perf_counter() - t
    sub = q[:min(len(q), 100)]  # local mode scans; a subset gives its rate
    flt = models.Filter(must=[models.FieldCondition(key="cat",
                                                   match=models.MatchValue(value=FILTER_CAT))])
    res, qps = timed_queries(
        lambda v: [p.id for p in client.query_points("b", query=v.tolist(), limit=K).points], sub)
    fres, fqps = timed_queries(
        lambda v: [p.id for p in client.query_points("b", query=v.tolist(), limit=K,
                                                     query_filter=flt).points], sub)
    client.close()
    return insert_s, qps, recall(res, truth[:len(sub)]), fqps, recall(fres, ftruth[:len(sub)])


def main():
    x, q, cats = make_data()
    report_input_forms(x)
    if "--inputs-only" in sys.argv[1:]:
        return
    truth = exact(x, q)
    ftruth = exact(x, q, cats == FILTER_CAT)
    print(f"data: {N} x {DIM} clustered, {NQ} queries, top-{K}, filter matches "
          f"{np.mean(cats == FILTER_CAT):.1%}", flush=True)
    runs = [("ruzorira", run_ruzorira), ("chromadb", run_chromadb),
            ("lancedb-ivf_hnsw_sq", lambda *a: run_lancedb(*a, indexed=True)),
            ("lancedb-flat", lambda *a: run_lancedb(*a, indexed=False)),
            ("qdrant-local", run_qdrant)]
    results = {}
    for name, fn in runs:
        tmp = tempfile.mkdtemp(prefix="rzbench")
        try:
            r = fn(tmp, x, q, cats, truth, ftruth)
            results[name] = r
            print(f"{name:22s} insert {r[0]:8.2f} s  qps {r[1]:9.1f}  recall {r[2]:.3f}  "
                  f"filtered qps {r[3]:9.1f}  recall {r[4]:.3f}", flush=True)
        except Exception as e:  # a peer that fails to run is reported, not fatal
            print(f"{name:22s} failed: {type(e).__name__}: {e}", flush=True)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
    ours = results.get("ruzorira")
    if ours is None:
        sys.exit(1)
    peers = {k: v for k, v in results.items() if k != "ruzorira"}
    ok = [v for v in peers.values() if v[2] >= 0.95]
    okf = [v for v in peers.values() if v[4] >= 0.95]
    best_ins = min((v[0] for v in ok), default=float("nan"))
    best_qps = max((v[1] for v in ok), default=float("nan"))
    best_f = max((v[3] for v in okf), default=float("nan"))
    print(f"RESULT insert_s={ours[0]:.2f} best_peer_insert_s={best_ins:.2f} "
          f"ratio_insert={best_ins / ours[0]:.2f} qps={ours[1]:.1f} best_peer_qps={best_qps:.1f} "
          f"ratio_qps={ours[1] / best_qps:.2f} filtered_qps={ours[3]:.1f} "
          f"best_peer_filtered_qps={best_f:.1f} ratio_filtered={ours[3] / best_f:.2f} "
          f"recall={ours[2]:.3f}")


if __name__ == "__main__":
    main()
