"""ruzorira quickstart: open a store, insert, read, flush, close, reopen."""
import os
import random
import tempfile
import time

import ruzorira

DIM = 64
N = 3000

with tempfile.TemporaryDirectory() as tmp:
    path = os.path.join(tmp, "demo.odb")
    db = ruzorira.RuzoriRA(path, dim=DIM)
    print(f"opened {db!r}")

    rng = random.Random(7)
    vectors = [[rng.gauss(0.0, 1.0) for _ in range(DIM)] for _ in range(N)]
    payloads = [{"title": f"doc {i}", "group": i % 10, "score": round(rng.random(), 3)}
                for i in range(N)]
    t = time.perf_counter()
    ids = db.batch_insert(vectors, payloads)
    print(f"inserted {len(ids)} vectors with payloads in {time.perf_counter() - t:.3f} s")

    db.link(ids[0], ids[1], "cites", 0.8)
    node = db.get(ids[0])
    print(f"node {node.id}: payload={node.payload} edges="
          f"{[(e.target_id, e.label, e.weight) for e in node.edges]}")

    with db.transaction() as tx:
        tx.insert([0.0] * (DIM - 1) + [1.0], {"title": "added in a transaction"})
    db.patch_payload(ids[1], {"$inc": {"views": 1}})
    print(f"payload of {ids[1]} after a patch: {db.get_payload(ids[1])}")

    t = time.perf_counter()
    hits = db.search(vectors[5], top_k=3, min_score=0.0)
    print(f"search (first one builds the index, {time.perf_counter() - t:.3f} s):",
          [(h.id, round(h.score, 3)) for h in hits])
    hits = db.search(vectors[5], top_k=3, min_score=0.0, payload_filter={"group": 5})
    print("search with the filter group == 5:",
          [(h.id, round(h.score, 3), h.payload["group"]) for h in hits])

    db.flush()
    db.close()
    print("flushed and closed")

    db = ruzorira.RuzoriRA(path, dim=DIM)
    print(f"reopened {db!r}; node {ids[0]} payload: {db.get_payload(ids[0])}")
    hits = db.search(vectors[5], top_k=3, min_score=0.0)
    print("search after reopening:", [(h.id, round(h.score, 3)) for h in hits])
