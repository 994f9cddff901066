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
