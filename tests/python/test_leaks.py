"""Calls repeated on their error paths must not keep references or memory: a long-lived
program that keeps hitting one (a hook that raises, a filter that fails to convert, a
write refused on a closed store) would otherwise grow for ever. Each case runs a few
hundred times after a warm-up; what it leaks per call shows as growth proportional to
the number of calls, in the allocated object blocks or in the arguments' reference
counts, far above the few blocks of caches and free lists."""
import gc
import sys

import numpy as np
import pytest

import ruzorira

CALLS = 300
WARM_UP = 30


class _Raises:
    def on_pre_search(self, query, ctx):
        raise ValueError("pre")

    def on_post_recall(self, hits, ctx):
        raise ValueError("recall")

    def on_rerank(self, hits, ctx):
        raise ValueError("rerank")

    def on_post_search(self, hits, ctx):
        raise ValueError("post")


class _Interrupts:
    def on_post_search(self, hits, ctx):
        raise KeyboardInterrupt


class _Exits:
    def on_post_search(self, hits, ctx):
        raise SystemExit(3)


class _Odd:
    """Returns values the bridge cannot use: each is dropped with its error."""

    def on_pre_search(self, query, ctx):
        return ["x", 1]

    def on_post_recall(self, hits, ctx):
        return [1, {"id": "x", "score": "y", "payload": object()}, {"id": 2**70}]

    def on_post_search(self, hits, ctx):
        return [{"id": np.int64(2), "score": np.float32(0.5), "payload": [object()]}]


class _BadFloat:
    def __float__(self):
        raise ValueError("no float")


class _BadIndex:
    def __index__(self):
        raise ValueError("no index")


def _self_ref():
    d = {}
    d["a"] = d
    return d


def _hook_case(hook, batch=False):
    def make(db, q):
        db.set_hook(hook)
        if batch:
            return (lambda: db.search_batch([q, q], min_score=0.0)), (hook, q)
        return (lambda: db.search(q, min_score=0.0, expand_depth=1)), (hook, q)

    return make


def _call_case(f, *args):
    """f(db, *args) on the open store, with args tracked."""

    def make(db, q):
        return (lambda: f(db, *args)), args

    return make


def _closed_case(f, *args):
    def make(db, q):
        db.close()
        return (lambda: f(db, *args)), args

    return make


def _tx_insert(db, vector, payload):
    tx = db.transaction()
    tx.insert(vector, payload)
    tx.delete(10**9)
    tx.commit()


CASES = {
    "hook raises": _hook_case(_Raises()),
    "hook raises, batch": _hook_case(_Raises(), batch=True),
    "hook KeyboardInterrupt": _hook_case(_Interrupts()),
    "hook SystemExit": _hook_case(_Exits()),
    "hook SystemExit, batch": _hook_case(_Exits(), batch=True),
    "hook unusable returns": _hook_case(_Odd()),
    "filter refused": _call_case(
        lambda db, q, f: db.search(q, payload_filter=f), [0.1, 0.2, 0.3, 0.4],
        {"t": {"$bogus": 1}}),
    "filter holds itself": _call_case(
        lambda db, q, f: db.search(q, payload_filter=f), [0.1, 0.2, 0.3, 0.4], _self_ref()),
    "payload holds itself": _call_case(
        lambda db, v, p: db.insert(v, p), [0.1, 0.2, 0.3, 0.4], _self_ref()),
    "element __float__ raises": _call_case(
        lambda db, v, p: db.insert(v, p), [_BadFloat(), 0.2, 0.3, 0.4], {"a": 1}),
    "id __index__ raises": _call_case(lambda db, i: db.get(i), _BadIndex()),
    "array rows, payload refused": _call_case(
        lambda db, a, p: db.batch_insert(a, p), np.full((3, 4), 0.5),
        [{}, _self_ref(), {}]),
    "array rows, wrong width": _call_case(
        lambda db, a: db.batch_insert(a, [{}] * 3), np.zeros((3, 5), dtype=np.float32)),
    "array query, wrong length": _call_case(
        lambda db, a: db.search(a), np.zeros(3, dtype=np.float32)),
    "transaction refused": _call_case(_tx_insert, [0.1, 0.2, 0.3, 0.4], {"a": [1, 2]}),
    "OQL parse error": _call_case(lambda db, s: db.oql(s), "MATCH (n WHERE"),
    "closed store, insert": _closed_case(
        lambda db, v, p: db.insert(v, p), [0.1, 0.2, 0.3, 0.4], {"a": 1}),
    "closed store, search": _closed_case(
        lambda db, v, f: db.search(v, payload_filter=f), [0.1, 0.2, 0.3, 0.4], {"a": 1}),
}


def _run(fn, n):
    for _ in range(n):
        try:
            fn()
        except (Exception, KeyboardInterrupt, SystemExit):
            pass


@pytest.mark.parametrize("case", list(CASES), ids=list(CASES))
def test_error_paths_keep_nothing(tmp_path, case):
    db = ruzorira.RuzoriRA(str(tmp_path / "leak.odb"), dim=4)
    for i in range(8):
        db.insert([0.1 * i, 0.2, 0.3, 0.4], {"i": i})
        if 0 < i < 7:
            db.link(i, i + 1)
    fn, tracked = CASES[case](db, [0.1, 0.2, 0.3, 0.4])
    _run(fn, WARM_UP)
    gc.collect()
    blocks = sys.getallocatedblocks()
    refs = [sys.getrefcount(t) for t in tracked]
    _run(fn, CALLS)
    gc.collect()
    assert sys.getallocatedblocks() - blocks < CALLS // 4
    assert [sys.getrefcount(t) for t in tracked] == refs
