#!/usr/bin/env python3
"""Float32 reference for the BM25 table in text_index_test.cc.

Every operation is rounded to float32 in the index's order; the logarithm is the
C library's logf, as in the index. Prints one table row per (query, id).
"""
import ctypes

import numpy as np

f = np.float32
libm = ctypes.CDLL("libm.so.6")
libm.logf.restype = ctypes.c_float
libm.logf.argtypes = [ctypes.c_float]

DOCS = {1: "a a b", 2: "b c d e", 3: "a c c c f", 4: "c"}
QUERIES = [("a", 1.2, 0.75), ("a c b", 1.2, 0.75), ("b c a", 1.2, 0.75), ("c c f", 0.9, 0.4),
           ("zzz d", 2.0, 1.0), ("a c f", 1.5, 0.3), ("f c a", 1.5, 0.3)]


def bm25(docs, query, k1, b):
    k1, b = f(k1), f(b)
    toks = {i: d.split() for i, d in docs.items()}
    n = f(len(docs))
    avg = f(sum(len(t) for t in toks.values())) / n
    terms = list(dict.fromkeys(query.split()))  # distinct, first occurrence order
    scores = {}
    for t in terms:
        post = {i: ts.count(t) for i, ts in toks.items() if t in ts}
        if not post:
            continue
        df = f(len(post))
        idf = f(libm.logf(float((n - df + f(0.5)) / (df + f(0.5)) + f(1.0))))
        for i, tf in post.items():
            dl, tf = f(len(toks[i])), f(tf)
            s = ((k1 + f(1.0)) * tf) / ((dl * b / avg + (f(1.0) - b)) * k1 + tf) * idf
            scores[i] = scores.get(i, f(0.0)) + s
    return scores


for q, k1, b in QUERIES:
    for i, s in sorted(bm25(DOCS, q, k1, b).items()):
        bits = np.array([s], dtype=np.float32).view(np.uint32)[0]
        print(f'      {{"{q}", {k1}f, {b}f, {i}, 0x{bits:08x}u}},  // {float(s)!r}')
single = bm25({1: "a a b"}, "a", 1.2, 0.75)[1]
print("single", hex(np.array([single], dtype=np.float32).view(np.uint32)[0]), single)
