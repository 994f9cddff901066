"""ruzorira quickstart: the README's example, each step printed.

Opens a store in a temporary directory, inserts clustered vectors with JSON payloads,
searches with and without a payload filter, runs a hybrid (vector + text) search, links
two nodes and finds the edge with OQL, writes in a transaction and patches a payload,
flushes, closes, reopens and searches again.
"""
import os
import tempfile
import time

import numpy as np

import ruzorira

N, DIM = 5000, 64


def show(hits):
    return [(h.id, round(h.score, 3), h.payload.get("title")) for h in hits]


rng = np.random.default_rng(7)
centres = rng.standard_normal((10, DIM))
X = (centres[np.arange(N) % 10] + 0.5 * rng.standard_normal((N, DIM))).astype(np.float32)

with tempfile.TemporaryDirectory() as tmp:
    path = os.path.join(tmp, "quickstart.odb")
    db = ruzorira.RuzoriRA(path, dim=DIM)
    print(f"opened {db!r}")

    t = time.perf_counter()
    ids = db.batch_insert(X, [{"group": i % 10, "title": f"doc {i}"} for i in range(N)])
    print(f"inserted {len(ids)} vectors with payloads in {time.perf_counter() - t:.3f} s")

    print("search:", show(db.search(X[3], top_k=3)))
    print("search, group 3 but not doc 3:",
          show(db.search(X[3], top_k=3, payload_filter={"group": 3, "title": {"$ne": "doc 3"}})))

    db.index_text(ids[3], "a red fox jumps over the fence")
    db.index_text(ids[4], "a brown dog sleeps")
    db.build_text_index()
    print("hybrid search 'red fox':", show(db.search_hybrid(X[3], "red fox", top_k=2)))

    db.link(ids[3], ids[13], "cites", weight=0.8)
    rows = db.oql('MATCH (a {title: "doc 3"})-[:cites]->(b) RETURN b')
    print("OQL MATCH (a {title: \"doc 3\"})-[:cites]->(b):",
          [r.row["b"]["payload"]["title"] for r in rows])

    with db.transaction() as tx:
        tx.insert(X[0], {"title": "added in a transaction"})
    db.patch_payload(ids[1], {"$inc": {"views": 1}})
    print(f"payload of {ids[1]} after a patch: {db.get_payload(ids[1])}")

    db.flush()
    db.close()
    print("flushed and closed; the files:", sorted(os.listdir(tmp)))

    db = ruzorira.RuzoriRA(path, dim=DIM)
    print(f"reopened {db!r}; edges of {ids[3]}:",
          [(e.target_id, e.label, e.weight) for e in db.get_edges(ids[3])])
    print("search after reopening:", show(db.search(X[3], top_k=3)))
    db.close()
