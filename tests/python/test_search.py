import os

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
