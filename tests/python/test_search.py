import copy
import gc
import math
import os
import pickle
import sys
import threading
import time
import tracemalloc

import pytest

import ruzorira


@pytest.fixture
def db(tmp_path):
    d = ruzorira.RuzoriRA(str(tmp_path / "s.odb"), dim=2)
    d.batch_insert([[1.0, 0.0], [0.0, 1.0], [1.0, 1.0]], [{"c": 1}, {"c": 2}, {"c": 1}])
    return d


@pytest.mark.parametrize("parallelism", [1, 2, 8])
def test_batch_hits_equal_single_searches(tmp_path, parallelism):
    # The batch's hits are turned into Python objects while the pool still searches:
    # every list in its query's place, each hit as a single search gives it.
    d = ruzorira.RuzoriRA(str(tmp_path / "b.odb"), dim=4)
    rows = [[((i * 7 + j * 3) % 11) - 5.0 + 0.01 * i for j in range(4)] for i in range(300)]
    d.batch_insert(rows, [{"i": i, "tag": ["x", i % 3]} for i in range(300)])
    queries = rows[::3] + [[0.5, -1.0, 2.0, 0.25]]

    def key(hits):
        return [(h.id, h.score, h.payload) for h in hits]
    got = d.search_batch(queries, top_k=7, min_score=-1.0, parallelism=parallelism)
    assert len(got) == len(queries)
    assert [key(hits) for hits in got] == \
        [key(d.search(q, top_k=7, min_score=-1.0)) for q in queries]


def test_search_results(db):
    hits = db.search([1.0, 0.1], top_k=2)
    assert [h.id for h in hits] == [1, 3]
    assert hits[0].payload is hits[0].payload
    with pytest.raises(AttributeError):
        hits[0].score = 1.0
    flt = db.search([1.0, 0.1], top_k=3, min_score=-1.0, payload_filter={"c": 2})
    assert [h.id for h in flt] == [2]
    assert len(db.search([1.0, 0.0], top_k=0)) <= 1
    assert [h.id for h in db.search_exact([1.0, 0.0], 2)] == [1, 3]
    assert [h.id for h in db.search_graph_first([1.0, 0.0], [2, 3], 1)] == [3]
    assert db.search_graph_first([1.0, 0.0], [], 1) == []
    assert [[h.id for h in l] for l in db.search_batch([[1.0, 0.0], [0.0, 1.0]], top_k=1)] == \
        [[1], [2]]
    assert db.search_batch([]) == []
    hits, ctx = db.search_with_context([1.0, 0.0])
    assert isinstance(ctx, ruzorira.HookContext) and ctx.aborted is False
    assert all(isinstance(v, float) for v in ctx.timings.values())
    assert repr(ctx).startswith("HookContext(aborted=false, timings=\"{")
    assert db.search_hybrid([1.0, 0.0], "x")
    assert db.search_advanced([1.0, 0.0])
    assert db.clear_search_state() is None


@pytest.mark.parametrize("call, exc, msg", [
    (lambda d: d.search_exact([1.0, 0.0], 0), RuntimeError,
     r"无效输入 \(Invalid input\): search_exact 的 top_k 必须大于 0"),
    (lambda d: d.search_graph_first([1.0, 0.0], [1], 0), RuntimeError, None),
    (lambda d: d.search_batch([[1.0, 0.0]], top_k=0), RuntimeError, "批量查询 top_k 必须大于 0"),
    (lambda d: d.search_batch([[1.0, 0.0]], parallelism=65), RuntimeError,
     "批量查询 parallelism 不得超过 64"),
    (lambda d: d.search_batch([[1.0, 0.0]], parallelism=-1), OverflowError, None),
    (lambda d: d.search_batch("ab"), TypeError, None),
    (lambda d: d.search_batch([[1.0, 0.0], "ab"]), TypeError, None),
    (lambda d: d.search([1.0, 0.0, 0.0]), RuntimeError, None),
    (lambda d: d.search([1.0, 0.0], payload_filter=[1]), TypeError, "payload_filter"),
    (lambda d: d.search([1.0, 0.0], payload_filter=5), TypeError, "payload_filter"),
    (lambda d: d.search([1.0, 0.0], payload_filter={"c": {"$bogus": 1}}), ValueError, None),
    (lambda d: d.search([1.0, 0.0], min_score=float("nan")), RuntimeError, "min_score"),
    (lambda d: d.search_hybrid([1.0, 0.0], None), TypeError, "query_text"),
    (lambda d: d.search_hybrid([1.0, 0.0], "x", hybrid_alpha=float("-inf")), RuntimeError,
     "text_boost"),
    (lambda d: d.search_advanced([1.0, 0.0], expand_labels="knows"), TypeError, "expand_labels"),
    (lambda d: d.search_graph_first([1.0, 0.0], [-1], 1), OverflowError, "anchor_ids"),
    (lambda d: d.search([1.0, 0.0], top_k=-1), OverflowError, "top_k"),
    (lambda d: d.search(), TypeError, "query_vector"),
])
def test_search_argument_errors(db, call, exc, msg):
    with pytest.raises(exc, match=msg):
        call(db)


def test_search_nan_alpha_is_no_error(db):
    db.search_hybrid([1.0, 0.0], "x", hybrid_alpha=float("nan"))


@pytest.mark.parametrize("extra", [{}, {"enable_sparse_residual": True, "fista_threshold": 0.0}])
def test_text_boost_that_overflows_gives_infinite_not_nan_scores(tmp_path, extra):
    # 3e38 x 60 overflows f32: the text hits' fused scores, and so their seeds, are +inf.
    d = ruzorira.RuzoriRA(str(tmp_path / "t.odb"), dim=2)
    d.batch_insert([[1.0, 0.0], [0.0, 1.0], [1.0, 1.0]], [{}, {}, {}])
    d.link(2, 3, "a", 1.0)
    d.index_text(1, "apple pie")
    d.index_text(2, "apple")
    d.build_text_index()
    hits = d.search_advanced([1.0, 0.0], enable_text_hybrid_search=True,
                             custom_query_text="apple", text_boost=3e38, teleport_alpha=0.2,
                             **extra)
    assert [(h.id, h.score) for h in hits[:2]] == [(1, math.inf), (2, math.inf)]
    assert not any(math.isnan(h.score) for h in hits)


def test_u64_and_f16_queries(tmp_path):
    u = ruzorira.RuzoriRA(str(tmp_path / "u.odb"), dim=2, dtype="u64")
    u.insert([1, 2], None)
    with pytest.raises(TypeError):
        u.search([1.0, 2.0])
    with pytest.raises(OverflowError):
        u.search([-1, 2])
    h = ruzorira.RuzoriRA(str(tmp_path / "h.odb"), dim=2, dtype="f16")
    h.insert([1.0, 0.0], None)
    with pytest.raises(RuntimeError, match="Query vector contains NaN or Infinity"):
        h.search_batch([[1e5, 0.0]])


def test_closed_database(db):
    db.close()
    for call in (lambda: db.search([1.0, 0.0]), lambda: db.search_exact([1.0, 0.0], 1),
                 lambda: db.search_batch([[1.0, 0.0]])):
        with pytest.raises(RuntimeError, match="Database closed"):
            call()
    assert db.clear_search_state() is None
    assert db.get_payload(1) == {"c": 1}


def test_borrow_conflicts_during_a_search_without_the_interpreter_lock(searched_db):
    # A search that runs long with the interpreter lock released: writes from another
    # thread are refused with "Already borrowed", reads and searches go on.
    d = searched_db
    seen_conflict = False
    for _ in range(2000):
        try:
            d.insert([0.5] * 64, None)
        except RuntimeError as e:
            assert str(e) == "Already borrowed"
            seen_conflict = True
            assert d.get(1) is not None  # shared borrows proceed
            assert len(d.search([0.5] * 64, top_k=1, min_score=-1.0)) == 1
            for w in (d.flush, d.close, lambda: d.delete(1), d.compact):
                with pytest.raises(RuntimeError, match="Already borrowed"):
                    w()
            break
    assert seen_conflict


@pytest.mark.parametrize("db_dtype, np_dtype", [
    ("f32", "float32"), ("f32", "float64"), ("f32", "float16"), ("f32", "int32"),
    ("f16", "float32"), ("f16", "float64"), ("u64", "uint64"), ("u64", "int64"),
    ("u64", "uint8"),
])
def test_batch_of_a_numpy_array_equals_its_rows(tmp_path, db_dtype, np_dtype):
    # A 2-D array is read row by row from its buffer; the hits are those of the same
    # rows given one by one, as lists and as arrays, bit for bit.
    np = pytest.importorskip("numpy")
    rng = np.random.default_rng(5)
    d = ruzorira.RuzoriRA(str(tmp_path / "n.odb"), dim=6, dtype=db_dtype)
    data = rng.integers(0, 50, size=(40, 6)) if db_dtype == "u64" else rng.normal(size=(40, 6))
    d.batch_insert(data.tolist(), [{"r": i} for i in range(40)])
    raw = rng.integers(0, 50, size=(9, 6)) if db_dtype == "u64" else rng.normal(size=(9, 6)) * 3
    arr = raw.astype(np_dtype)

    def key(lists):
        return [[(h.id, np.float64(h.score).view(np.uint64), h.payload) for h in l]
                for l in lists]
    want = key(d.search_batch([r.tolist() for r in arr], top_k=5, min_score=-1.0))
    assert key(d.search_batch(arr, top_k=5, min_score=-1.0)) == want
    assert key(d.search_batch(list(arr), top_k=5, min_score=-1.0)) == want
    # Not C-contiguous, and a subclass: the row-by-row path, the same answer.
    wide = np.zeros((9, 12), dtype=np_dtype)
    wide[:, ::2] = arr
    assert key(d.search_batch(wide[:, ::2], top_k=5, min_score=-1.0)) == want
    assert key(d.search_batch(arr.view(type("Sub", (np.ndarray,), {})), top_k=5,
                              min_score=-1.0)) == want


@pytest.mark.parametrize("arr, exc, msg", [
    (lambda np: np.array([[1, 2], [-1, 2]], dtype=np.int64), OverflowError, "negative"),
    (lambda np: np.array([[1.0, 2.0]]), TypeError, "integer"),
    (lambda np: np.ones((1, 3), dtype=np.uint64), RuntimeError, "期望 2，实际 3"),
    (lambda np: np.ones((2, 1, 2), dtype=np.uint64), TypeError, None),
])
def test_batch_of_a_numpy_array_errors_as_its_rows(tmp_path, arr, exc, msg):
    np = pytest.importorskip("numpy")
    u = ruzorira.RuzoriRA(str(tmp_path / "u.odb"), dim=2, dtype="u64")
    u.insert([1, 2], None)
    a = arr(np)
    with pytest.raises(exc, match=msg):
        u.search_batch(a)
    with pytest.raises(exc, match=msg):
        u.search_batch(list(a))


def test_payload_member_names_many_long_and_shared(tmp_path):
    # Member names come back equal whatever their number (past any cache of names),
    # length or script, and each hit's payload is a dict of its own.
    d = ruzorira.RuzoriRA(str(tmp_path / "p.odb"), dim=2)
    long_name = "k" * 65
    payloads = [{f"n{i}": i, "shared": [i], long_name: "é" * (i % 3), "名前": None}
                for i in range(5000)]
    d.batch_insert([[1.0, i / 5000.0] for i in range(5000)], payloads)
    hits = [h for l in d.search_batch([[1.0, i / 5000.0] for i in range(0, 5000, 7)],
                                      top_k=3, min_score=-1.0) for h in l]
    assert len(hits) == 3 * len(range(0, 5000, 7))
    for h in hits:
        assert h.payload == payloads[h.id - 1]
    a, b = hits[0].payload, hits[1].payload
    assert a is not b and a.keys() & b.keys() >= {"shared", long_name, "名前"}
    a["shared"].append(-1)
    a["new"] = 1
    assert b["shared"] != a["shared"] and "new" not in b
    assert d.search([1.0, 0.0], top_k=1)[0].payload == payloads[0]


# Payloads of every JSON kind as a hit gives them back: the same values and types as
# get_payload (repr tells 1 from 1.0 and True, -0.0 from 0.0, and shows member order).
_PAYLOADS = [
    {"cat": 9, "row": 5019},
    {"z": {"y": [1, [2, [3, {"x": None}]], {}], "e": []}, "a": ""},
    {"big": 2 ** 63 - 1, "over": 2 ** 63, "max": 2 ** 64 - 1, "neg": -2 ** 63, "m1": -1},
    {"f": 1.5, "nz": -0.0, "huge": 1e308, "tiny": 5e-324, "whole": 3.0, "t": True, "n": None},
    {"é": "名前", "emoji": "\U0001f600", "nul": "a\x00b", "ctl": "\t\n", "": "empty name"},
    {"k" * 100: "k" * 1000, "list": list(range(300))},
    {"a" * 127: "b" * 128, "c" * 128: ["d" * 16383, "e" * 16384], "l": [0] * 16384},
    [1, "two", 3.0, None, False, {"x": [True]}],
    "just text",
    -7,
    12.25,
    None,
    True,
    {},
]
# What each comes back as: ints past the signed 64-bit range are stored as floats.
_EXPECTED = [dict(p, over=float(2 ** 63), max=float(2 ** 64 - 1))
             if isinstance(p, dict) and "over" in p else p
             for p in _PAYLOADS]


def _payload_db(tmp_path, payloads=_PAYLOADS):
    d = ruzorira.RuzoriRA(str(tmp_path / "pl.odb"), dim=2)
    d.batch_insert([[1.0, i / 100.0] for i in range(len(payloads))], payloads)
    return d


def _all_hits(d):
    """The hits of every search method that returns hits, by method name."""
    q = [1.0, 0.05]
    n = len(_PAYLOADS)
    kw = dict(top_k=n, min_score=-1.0)
    return {
        "search": d.search(q, **kw),
        "search_batch": d.search_batch([q, q], parallelism=2, **kw)[1],
        "search_with_context": d.search_with_context(q, **kw)[0],
        "search_hybrid": d.search_hybrid(q, "text", top_k=n, min_score=-1.0),
        "search_advanced": d.search_advanced(q, **kw),
        "search_exact": d.search_exact(q, n),
        "search_graph_first": d.search_graph_first(q, list(range(1, n + 1)), n),
    }


def test_hit_payloads_of_every_kind_from_every_search(tmp_path):
    d = _payload_db(tmp_path)
    for method, hits in _all_hits(d).items():
        assert sorted(h.id for h in hits) == list(range(1, len(_PAYLOADS) + 1)), method
        for h in hits:
            assert type(h) is ruzorira.SearchHit
            assert h.payload == _EXPECTED[h.id - 1], method
            assert repr(h.payload) == repr(d.get_payload(h.id)), method


def test_hit_payload_is_one_object_the_caller_may_change(tmp_path):
    d = _payload_db(tmp_path)
    a, b = d.search([1.0, 0.0], top_k=1, min_score=-1.0)[0], d.search([1.0, 0.0], top_k=1)[0]
    p = a.payload
    assert a.payload is p and a.payload is a.payload
    p["added"] = [1]
    p["cat"] += 1
    assert a.payload is p and a.payload["added"] == [1] and a.payload["cat"] == 10
    # Neither another hit of the same node nor the store sees the change.
    assert b.payload == {"cat": 9, "row": 5019}
    assert d.get_payload(a.id) == {"cat": 9, "row": 5019}
    assert d.search([1.0, 0.0], top_k=1)[0].payload == {"cat": 9, "row": 5019}


def test_hit_payloads_outlive_changes_and_the_database(tmp_path):
    # A hit's payload is the node's payload when the search ran, whatever happens to
    # the node or the database before it is first read.
    d = _payload_db(tmp_path)
    hits = {m: {h.id: h for h in l} for m, l in _all_hits(d).items()}
    d.update_payload(1, {"changed": True})
    d.delete(2)
    d.insert([1.0, 0.0], {"new": 1})
    d.close()
    del d
    gc.collect()
    for m, by_id in hits.items():
        for nid, h in by_id.items():
            assert h.payload == _EXPECTED[nid - 1], m


def test_hit_attributes_read_only_and_not_picklable(db):
    h = db.search([1.0, 0.1], top_k=1)[0]
    for name, value in (("id", 5), ("score", 0.5), ("payload", {}), ("other", 1)):
        with pytest.raises(AttributeError):
            setattr(h, name, value)
    with pytest.raises(AttributeError):
        del h.payload
    with pytest.raises(TypeError, match="cannot pickle 'SearchHit' object"):
        pickle.dumps(h)
    with pytest.raises(TypeError, match="cannot pickle 'SearchHit' object"):
        copy.copy(h)
    # The getters refuse anything but a hit.
    for prop in (ruzorira.SearchHit.id, ruzorira.SearchHit.score, ruzorira.SearchHit.payload):
        with pytest.raises(TypeError):
            prop.fget({"id": 1})
    with pytest.raises(TypeError, match="No constructor defined for SearchHit"):
        h.__init__()
    assert repr(ruzorira.SearchHit) == "<class 'ruzorira.SearchHit'>"
    assert (h.id, h.score, h.payload) == (1, db.search([1.0, 0.1], top_k=1)[0].score, {"c": 1})


def test_hit_payload_first_read_from_many_threads(tmp_path):
    # Collections run often, and their finalisers switch threads: a payload's first
    # conversion is interrupted by other threads converting the same payload, and
    # every thread still gets the one object the hit keeps.
    d = ruzorira.RuzoriRA(str(tmp_path / "t.odb"), dim=2)
    payloads = [{"i": i, "l": [[i], {"d": [i, str(i)]}], "s": "x" * (i % 7)} for i in range(400)]
    d.batch_insert([[1.0, i / 400.0] for i in range(400)], payloads)
    hits = [h for l in d.search_batch([[1.0, i / 400.0] for i in range(0, 400, 4)], top_k=8,
                                      min_score=-1.0) for h in l]

    class Yield:
        def __init__(self):
            self.me = self

        def __del__(self):
            time.sleep(0)

    seen = [[] for _ in range(6)]
    start = threading.Barrier(len(seen))

    def reader(k):
        start.wait()
        for h in hits if k % 2 else reversed(hits):
            Yield()
            seen[k].append(h.payload)

    threshold = gc.get_threshold()
    gc.set_threshold(5)
    try:
        threads = [threading.Thread(target=reader, args=(k,)) for k in range(len(seen))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        gc.set_threshold(*threshold)
    for k in range(len(seen)):
        if k % 2 == 0:
            seen[k].reverse()
        assert all(p is h.payload for p, h in zip(seen[k], hits))
        assert all(p == payloads[h.id - 1] for p, h in zip(seen[k], hits))


def test_hits_hold_no_references_after_they_go(tmp_path):
    # 10,000 searches, half of them reading every payload: no memory or reference
    # stays behind once the hits are dropped.
    d = _payload_db(tmp_path, _PAYLOADS[:5])
    q = [1.0, 0.05]
    kept = d.search(q, top_k=1)[0].payload
    refs = (sys.getrefcount(ruzorira.SearchHit), sys.getrefcount(kept))

    def run(n):
        for i in range(n):
            hits = d.search(q, top_k=5, min_score=-1.0)
            if i % 2:
                for h in hits:
                    assert h.payload is h.payload
        for l in d.search_batch([q] * n, top_k=5, min_score=-1.0, parallelism=2):
            l[0].payload

    run(1000)
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        run(10000)
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert grown < 64 * 1024, grown
    assert (sys.getrefcount(ruzorira.SearchHit), sys.getrefcount(kept)) == refs


_ZERO_READS = [
    lambda d, z: [h.id for h in d.search([1.0, 0.0], top_k=5, min_score=-1.0,
                                         payload_filter={"v": z})],
    lambda d, z: [next(iter(r.row.values()))["id"] for r in d.oql(f"FIND {{v: {z!r}}} RETURN *")],
    lambda d, z: [r.row["n"]["id"] for r in d.oql(f"MATCH (n {{v: {z!r}}}) RETURN n")],
    lambda d, z: d.create_index("v") or [r.row["n"]["id"]
                                          for r in d.oql(f"MATCH (n {{v: {z!r}}}) RETURN n")],
]


@pytest.mark.parametrize("read", _ZERO_READS)
@pytest.mark.parametrize("z", [0.0, -0.0])
def test_equality_on_a_float_zero_finds_both_signs_before_and_after_reopen(tmp_path, read, z):
    # 0.0 == -0.0: a filter on either finds both nodes, whether the store was just
    # written or read back from its files.
    path = str(tmp_path / "z.odb")
    d = ruzorira.RuzoriRA(path, dim=2)
    d.insert([1.0, 0.0], {"v": 0.0})
    d.insert([1.0, 0.0], {"v": -0.0})
    d.insert([1.0, 0.0], {"v": 0})
    assert sorted(read(d, z)) == [1, 2]
    d.close()
    d = ruzorira.RuzoriRA(path, dim=2)
    assert sorted(read(d, z)) == [1, 2]
    d.close()


@pytest.mark.parametrize("call, exc, msg", [
    (lambda d: d.search([1.0, 0.0], payload_filter={"c": {"$x\x00y": 1}}), ValueError,
     "未知操作符: $x\x00y"),
    (lambda d: d.search([1.0, 0.0], payload_filter={"c": {"$after": "2024\x00"}}), ValueError,
     "$after 包含无效 RFC3339 时间: 2024\x00"),
    (lambda d: d.oql("FIND {c: 1} RETURN n \x00 x"), RuntimeError,
     "查询解析错误 (Query parse error): Unexpected character: '\x00'"),
])
def test_messages_keep_the_callers_text_whole(db, call, exc, msg):
    # A NUL the caller wrote stays in the message, with what follows it.
    with pytest.raises(exc) as e:
        call(db)
    assert str(e.value) == msg


def test_index_rebuilt_small_by_a_transaction_keeps_recall(tmp_path):
    # Deleting most of an indexed store in one transaction rebuilds the index over the
    # few thousand nodes left; the default search over it must still find the true
    # top 10 (it found 0.86 of them here when the small index kept its signature
    # candidates alone).
    np = pytest.importorskip("numpy")
    rng = np.random.default_rng(11)
    dim, n, keep = 64, 10000, 4000
    d = ruzorira.RuzoriRA(str(tmp_path / "r.odb"), dim=dim)
    rows = rng.standard_normal((n, dim)).astype(np.float32)
    ids = np.array(d.batch_insert(rows, [None] * n))
    d.search(rows[0], top_k=1)  # builds the index
    gone = rng.choice(n, n - keep, replace=False)
    with d.transaction() as tx:
        for i in ids[gone]:
            tx.delete(int(i))
    live = np.ones(n, dtype=bool)
    live[gone] = False
    rows, ids = rows[live], ids[live]
    unit = rows / np.linalg.norm(rows, axis=1, keepdims=True)
    queries = rows[rng.choice(keep, 40, replace=False)] + \
        0.3 * rng.standard_normal((40, dim)).astype(np.float32)
    found = 0
    for q in queries:
        want = set(ids[np.argsort(-(unit @ (q / np.linalg.norm(q))), kind="stable")[:10]].tolist())
        hits = d.search(q, top_k=10, min_score=-1.0)
        assert {h.id for h in hits} <= set(ids.tolist())
        found += len(want & {h.id for h in hits})
    assert found >= 0.95 * 40 * 10
    d.close()


def test_binary_store_with_an_index_finds_the_vectors_sharing_most_bits(tmp_path):
    # 10,000 nodes get the approximate index; on a u64 store its walk follows word
    # values, not shared bits, so the search must still rank by equal bits exactly.
    np = pytest.importorskip("numpy")
    rng = np.random.default_rng(3)
    u = ruzorira.RuzoriRA(str(tmp_path / "b.odb"), dim=2, dtype="u64")
    u.batch_insert(rng.integers(0, 2**64, size=(10000, 2), dtype=np.uint64), [{}] * 10000)
    for q in rng.integers(0, 2**64, size=(5, 2), dtype=np.uint64):
        q = [int(x) for x in q]
        want = [(h.id, h.score) for h in u.search_exact(q, 10)]
        assert [(h.id, h.score) for h in u.search(q, top_k=10, min_score=0)] == want
        batch = u.search_batch([q, q], top_k=10, min_score=0)
        assert [[(h.id, h.score) for h in l] for l in batch] == [want, want]


def test_binary_store_search_is_not_refused_for_an_index_over_the_memory_limit(tmp_path):
    # A u64 store's searches scan, so the index build that does not fit the limit is
    # left out; a float store's search is still refused, as documented.
    np = pytest.importorskip("numpy")
    rng = np.random.default_rng(5)
    u = ruzorira.RuzoriRA(str(tmp_path / "b.odb"), dim=64, dtype="u64")
    u.batch_insert(rng.integers(0, 2**64, size=(10000, 64), dtype=np.uint64), [{}] * 10000)
    u.set_memory_limit(u.estimated_memory() // 2**20 + 1)
    q = [int(x) for x in rng.integers(0, 2**64, size=64, dtype=np.uint64)]
    want = [(h.id, h.score) for h in u.search_exact(q, 10)]
    assert [(h.id, h.score) for h in u.search(q, top_k=10, min_score=0)] == want
    f = ruzorira.RuzoriRA(str(tmp_path / "f.odb"), dim=64)
    f.batch_insert(rng.standard_normal((10000, 64)).astype(np.float32), [{}] * 10000)
    f.set_memory_limit(f.estimated_memory() // 2**20 + 1)
    with pytest.raises(RuntimeError, match="ZeVUza 自动构建预计峰值"):
        f.search([1.0] * 64)
