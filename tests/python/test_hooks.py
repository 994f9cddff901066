import gc
import logging
import os
import random
import shutil
import subprocess
import sys
import threading
import time
import weakref
from pathlib import Path

import pytest

import ruzorira

ROOT = Path(__file__).resolve().parents[2]


@pytest.fixture
def db(tmp_path):
    d = ruzorira.RuzoriRA(str(tmp_path / "h.odb"), dim=2)
    d.batch_insert([[1.0, 0.0], [0.0, 1.0], [1.0, 1.0]], [{"c": 1}, {"c": 2}, {"c": 3}])
    return d


def ids(hits):
    return [h.id for h in hits]


class Recorder:
    def __init__(self):
        self.calls = []

    def on_pre_search(self, q, ctx):
        self.calls.append(("pre", list(q), sorted(ctx)))

    def on_post_recall(self, hits, ctx):
        self.calls.append(("recall", [h["id"] for h in hits], sorted(ctx)))

    def on_rerank(self, hits, ctx):
        self.calls.append(("rerank", list(hits[0]) if hits else [], sorted(ctx)))

    def on_post_search(self, hits, ctx):
        self.calls.append(("post", [h["id"] for h in hits], sorted(ctx)))


def test_every_slot_called_with_its_arguments(db):
    r = Recorder()
    db.set_hook(r)
    assert ids(db.search([1.0, 0.0], top_k=2)) == [1, 3]
    stages = [c[0] for c in r.calls]
    assert stages == ["pre", "recall", "rerank", "post"]
    assert r.calls[0][1] == [1.0, 0.0]
    assert r.calls[0][2] == ["abort", "custom_data"]
    assert r.calls[1][2] == ["custom_data"]
    assert r.calls[2][1] == ["id", "score", "payload"]


@pytest.mark.parametrize("hook", [None, object(), 42])
def test_hooks_without_methods_change_nothing(db, hook):
    want = ids(db.search([1.0, 0.0], top_k=3, min_score=-1.0))
    db.set_hook(hook)
    assert ids(db.search([1.0, 0.0], top_k=3, min_score=-1.0)) == want


class Index:
    """An integer that is not an int, as numpy's integers are."""

    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


@pytest.mark.parametrize("ret,want", [
    (None, [1, 3, 2]),
    ([], []),
    ((), []),
    ([{"id": 2, "score": 0.9}], [2]),
    (["x", {"id": 3, "score": 0.8, "payload": {"k": 1}}], [3]),
    ([{"score": 0.7}], [0]),
    ([{"id": "bad", "score": "bad"}], [0]),
    # any integer is an id; a float, a negative or a too large int is none
    ([{"id": Index(2), "score": 0.9}], [2]),
    ([{"id": True, "score": 0.9}], [1]),
    ([{"id": 2.0, "score": 0.9}], [0]),
    ([{"id": -1, "score": 0.9}], [0]),
    ([{"id": Index(2 ** 64), "score": 0.9}], [0]),
])
def test_post_search_return_values(db, ret, want):
    class H:
        def on_post_search(self, hits, ctx):
            return ret
    db.set_hook(H())
    got = db.search([1.0, 0.0], top_k=3, min_score=-1.0)
    assert ids(got) == want


def test_post_recall_and_rerank_replace(db):
    class H:
        def on_post_recall(self, hits, ctx):
            return [h for h in hits if h["id"] != 1]

        def on_rerank(self, hits, ctx):
            return list(reversed(hits))
    db.set_hook(H())
    got = ids(db.search([1.0, 0.0], top_k=3, min_score=-1.0))
    assert 1 not in got and got


def test_pre_search_rewrites_query_and_aborts(db):
    class Replace:
        def on_pre_search(self, q, ctx):
            return [0.0, 1.0]
    db.set_hook(Replace())
    assert ids(db.search([1.0, 0.0], top_k=1)) == [2]

    class Abort:
        def __init__(self, v):
            self.v = v

        def on_pre_search(self, q, ctx):
            ctx["abort"] = self.v
    db.set_hook(Abort(True))
    assert db.search([1.0, 0.0], top_k=1) == []
    db.set_hook(Abort(1))
    assert ids(db.search([1.0, 0.0], top_k=1)) == [1]

    class WrongLength:
        def on_pre_search(self, q, ctx):
            return [1.0, 0.0, 0.0]
    db.set_hook(WrongLength())
    with pytest.raises(RuntimeError):
        db.search([1.0, 0.0], top_k=1)


def test_raising_hook_leaves_search_unchanged(db):
    class Boom:
        def on_post_search(self, hits, ctx):
            raise ValueError("boom")

        def on_pre_search(self, q, ctx):
            raise ValueError("boom")
    db.set_hook(Boom())
    assert ids(db.search([1.0, 0.0], top_k=2)) == [1, 3]


def test_keyboard_interrupt_raised_after_search(db):
    class Stop:
        calls = 0

        def on_post_recall(self, hits, ctx):
            Stop.calls += 1
            raise KeyboardInterrupt
    db.set_hook(Stop())
    with pytest.raises(KeyboardInterrupt):
        db.search([1.0, 0.0], top_k=2)
    assert Stop.calls == 1
    db.clear_hook()
    assert ids(db.search([1.0, 0.0], top_k=2)) == [1, 3]


@pytest.mark.parametrize("batch", [False, True])
def test_system_exit_raised_after_search(db, batch):
    # The search runs to its end; then the exit reaches the caller with its code.
    class Leave:
        calls = 0

        def on_post_recall(self, hits, ctx):
            Leave.calls += 1
            raise SystemExit(3)
    db.set_hook(Leave())
    with pytest.raises(SystemExit) as exc:
        if batch:
            db.search_batch([[1.0, 0.0], [0.0, 1.0]], top_k=2)
        else:
            db.search([1.0, 0.0], top_k=2)
    assert exc.value.code == 3
    assert Leave.calls == (2 if batch else 1)
    db.clear_hook()
    assert ids(db.search([1.0, 0.0], top_k=2)) == [1, 3]


def test_hook_result_values_removed_while_converted(db):
    # Converting a returned payload runs its __index__, which takes it out of its
    # dict; the hit must still be read safely.
    class Evil:
        def __index__(self):
            del self.d["payload"]
            raise TypeError

    class H:
        def on_post_search(self, hits, ctx):
            out = []
            for _ in range(20):
                d = {"id": 1, "score": 1.0}
                d["payload"] = e = Evil()
                e.d = d
                out.append(d)
            del e
            return out
    db.set_hook(H())
    hits = db.search([1.0, 0.0], top_k=2)
    assert [h.id for h in hits] == [1] * 20


def test_exit_while_a_batch_runs_python_hooks_on_pool_threads(tmp_path):
    # Pool threads must not be asking for the interpreter lock while it shuts down.
    script = f"""
import threading, time, ruzorira
db = ruzorira.RuzoriRA({str(tmp_path / "x.odb")!r}, dim=4)
db.batch_insert([[1.0, i, 0.0, 0.0] for i in range(10)], [{{}}] * 10)
class Hook:
    def on_post_search(self, hits, ctx):
        time.sleep(0.01)
        return hits
db.set_hook(Hook())
threading.Thread(target=lambda: db.search_batch([[1.0] * 4] * 100000, parallelism=4),
                 daemon=True).start()
time.sleep(0.3)
"""
    for _ in range(2):
        r = subprocess.run([sys.executable, "-c", script], capture_output=True, timeout=60)
        assert r.returncode == 0, r.stderr.decode()[-500:]


def test_keyboard_interrupt_stays_with_the_search_that_raised_it(db):
    # The main thread's hook is interrupted; while that search is still running, a
    # search on another thread finishes. Only the interrupted search raises.
    main = threading.get_ident()
    go, done = threading.Event(), threading.Event()
    other = {}

    class H:
        def on_pre_search(self, q, ctx):
            if threading.get_ident() == main:
                raise KeyboardInterrupt

        def on_rerank(self, hits, ctx):
            if threading.get_ident() == main:
                go.set()
                other["waited"] = done.wait(30)

    def search_elsewhere():
        go.wait(30)
        try:
            other["ids"] = ids(db.search([1.0, 0.0], top_k=2))
        except BaseException as e:  # noqa: BLE001 - what leaked is the point
            other["error"] = type(e).__name__
        done.set()

    t = threading.Thread(target=search_elsewhere)
    t.start()
    db.set_hook(H())
    try:
        with pytest.raises(KeyboardInterrupt):
            db.search([1.0, 0.0], top_k=2)
    finally:
        go.set()
        t.join(30)
    assert other == {"waited": True, "ids": [1, 3]}


def test_hook_searches_and_reads_same_database(db):
    seen = {}

    class Nested:
        def on_post_search(self, hits, ctx):
            if "inner" not in seen:
                seen["inner"] = None
                seen["inner"] = ids(db.search([0.0, 1.0], top_k=1))
                seen["payload"] = db.get_payload(2)
                try:
                    db.insert([1.0, 0.0], {})
                except RuntimeError as e:
                    seen["write"] = str(e)
            return None
    db.set_hook(Nested())
    assert ids(db.search([1.0, 0.0], top_k=1)) == [1]
    assert seen["inner"] == [2]
    assert seen["payload"] == {"c": 2}
    assert "write" in seen
    assert len(db) == 3


def test_hooks_on_batch_threads(db):
    lock = threading.Lock()
    threads = set()

    class H:
        def on_post_search(self, hits, ctx):
            with lock:
                threads.add(threading.get_ident())
            return hits[:1]
    db.set_hook(H())
    qs = [[1.0, 0.0], [0.0, 1.0]] * 16
    out = db.search_batch(qs, top_k=3, parallelism=4)
    assert [ids(h) for h in out] == [[1], [2]] * 16
    assert threads
    db.clear_hook()
    assert [len(h) for h in db.search_batch(qs, top_k=3, min_score=-1.0)] == [3] * 32


def test_hook_exception_logged_at_debug(db, tmp_path):
    # checked in a child process, where the log facility is installed
    code = (
        "import ruzorira\n"
        "ruzorira.init_logger()\n"
        f"d = ruzorira.RuzoriRA({str(tmp_path / 'l.odb')!r}, dim=2)\n"
        "d.insert([1.0, 0.0], {})\n"
        "class H:\n"
        "    def on_post_search(self, hits, ctx):\n"
        "        raise ValueError('marker-xyz')\n"
        "d.set_hook(H())\n"
        "print(len(d.search([1.0, 0.0], top_k=1)))\n"
    )
    env = dict(os.environ, RUZORIRA_LOG="ruzorira::hook=debug", NO_COLOR="1")
    p = subprocess.run([os.sys.executable, "-c", code], env=env, capture_output=True, text=True,
                       timeout=60)
    assert p.returncode == 0, p.stderr
    out = p.stdout + p.stderr
    assert p.stdout.strip().splitlines()[-1] == "1"
    assert "DEBUG" in out and "ruzorira::hook" in out and "marker-xyz" in out


@pytest.mark.parametrize("holds", ["database", "transaction"])
@pytest.mark.parametrize("mode", ["full", "normal", "off"])
def test_cycle_collected_and_saved(tmp_path, mode, holds):
    path = str(tmp_path / "c.odb")
    d = ruzorira.RuzoriRA(path, dim=2, sync_mode=mode)
    log_header = os.path.getsize(path + ".wal")

    class H:
        def __init__(self, db):
            # the hook holds the database itself, or a transaction that holds it
            self.held = db if holds == "database" else db.transaction()
    d.set_hook(H(d))
    d.insert([1.0, 0.0], {"k": 1})
    ref = weakref.ref(d) if hasattr(d, "__weakref__") else None
    del d
    if ref is not None:
        assert ref() is not None
    # still open: the cycle keeps it alive until the collector runs
    with pytest.raises(RuntimeError, match="Database locked"):
        ruzorira.RuzoriRA(path, dim=2)
    # "off" keeps the record in the log's buffer until the database is dropped
    logged = os.path.getsize(path + ".wal") > log_header
    assert logged == (mode != "off")
    gc.collect()
    if ref is not None:
        assert ref() is None
    # collecting the cycle dropped the database: its log holds the record in every mode
    assert os.path.getsize(path + ".wal") > log_header
    # the lock is released and the data is there
    d2 = ruzorira.RuzoriRA(path, dim=2)
    assert d2.get_payload(1) == {"k": 1}


def build_plugin(tmp_path, defines):
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler")
    src = ROOT / "tests/cpp/pipeline/plugins/test_plugin.c"
    out = tmp_path / ("libplug_" + "_".join(d.lower() for d in defines) + ".so")
    cmd = [cc, "-shared", "-fPIC", "-O1", "-I", str(ROOT / "include"), str(src), "-o", str(out)]
    cmd += ["-D" + d for d in defines]
    subprocess.run(cmd, check=True, capture_output=True)
    return str(out)


def test_load_ffi_hook(db, tmp_path):
    lib = build_plugin(tmp_path, ["PLUG_RERANK_SWAP"])
    before = ids(db.search([1.0, 0.0], top_k=2, min_score=-1.0))
    db.load_ffi_hook(lib)
    after = db.search([1.0, 0.0], top_k=2, min_score=-1.0)
    assert sorted(ids(after)) == sorted(before)
    # the plug-in swaps the first two records and doubles the scores; only the scores
    # are read back, by position, and the list is then ordered by them
    full = db.search([1.0, 0.0], top_k=3, min_score=-1.0)
    assert [(h.id, h.score) for h in full] == [(3, 2.0), (1, pytest.approx(2 ** 0.5)), (2, 0.0)]
    db.clear_hook()
    assert ids(db.search([1.0, 0.0], top_k=2, min_score=-1.0)) == before


def test_load_ffi_hook_failure_keeps_previous(db, tmp_path):
    r = Recorder()
    db.set_hook(r)
    missing = str(tmp_path / "nope.so")
    with pytest.raises(RuntimeError) as e:
        db.load_ffi_hook(missing)
    assert str(e.value).startswith(
        "加载 FFI Hook 失败: Hook 加载失败 (Hook load error): "
        "无法加载外置 Hook 动态库 (Failed to load FFI Hook library) '" + missing + "': ")
    db.search([1.0, 0.0], top_k=1)
    assert r.calls


HIT_SLOTS = ["on_post_recall", "on_rerank", "on_post_search"]
REPLACED = [{"id": 2, "score": 0.25, "payload": {"c": 2}}]


def slot_hook(slot, behaviour):
    def method(self, hits, ctx):
        self.calls += 1
        if behaviour == "raise":
            raise ValueError("boom")
        return {"none": None, "same": hits, "replace": REPLACED, "empty": [],
                "tuple": tuple(hits)}[behaviour]
    return type("H", (), {slot: method, "calls": 0})()


@pytest.mark.parametrize("slot", HIT_SLOTS)
@pytest.mark.parametrize("behaviour,want", [
    ("none", [1, 3, 2]),
    ("same", [1, 3, 2]),
    ("raise", [1, 3, 2]),
    ("replace", [2]),
    ("empty", []),
    ("tuple", []),
])
def test_every_hit_slot_table(db, slot, behaviour, want):
    h = slot_hook(slot, behaviour)
    db.set_hook(h)
    got = db.search([1.0, 0.0], top_k=3, min_score=-1.0)
    assert ids(got) == want
    assert h.calls == 1
    if behaviour == "replace":
        assert got[0].payload == {"c": 2}


@pytest.mark.parametrize("ret,want", [
    (None, [1]),
    ([0.0, 1.0], [2]),
    ((0.0, 1.0), [2]),
    ("ab", [1]),
    ([0.0, "x"], [1]),
])
def test_pre_search_return_values(db, ret, want):
    class H:
        def on_pre_search(self, q, ctx):
            return ret
    db.set_hook(H())
    assert ids(db.search([1.0, 0.0], top_k=1)) == want


def test_keyboard_interrupt_from_batch_threads(db):
    class Stop:
        def on_post_search(self, hits, ctx):
            raise KeyboardInterrupt
    db.set_hook(Stop())
    with pytest.raises(KeyboardInterrupt):
        db.search_batch([[1.0, 0.0]] * 8, top_k=1, parallelism=4)
    db.clear_hook()
    # nothing left over for the next search
    assert [ids(h) for h in db.search_batch([[1.0, 0.0]] * 2, top_k=1)] == [[1], [1]]


def test_hook_runs_every_kind_of_read_on_the_same_database(db):
    db.link(1, 2, "knows")
    db.index_text(2, "graph")
    db.build_text_index()
    seen = {}
    calls = []

    class Reader:
        def on_rerank(self, hits, ctx):
            calls.append(len(calls))
            if len(calls) == 1:  # the searches below call the hook too
                seen["hybrid"] = ids(db.search_hybrid([1.0, 0.0], "graph", top_k=1,
                                                      hybrid_alpha=0.0))
                seen["exact"] = ids(db.search_exact([0.0, 1.0], 1))
                seen["batch"] = [ids(h) for h in db.search_batch([[0.0, 1.0]], top_k=1)]
                seen["neighbors"] = db.neighbors(1)
                seen["reachable"] = [r.target_id for r in db.reachable(1)]
                seen["edges"] = [e.target_id for e in db.get_edges(1)]
                seen["clusters"] = db.leiden_cluster()["num_clusters"]
            return None
    db.set_hook(Reader())
    assert ids(db.search([1.0, 0.0], top_k=1)) == [1]
    assert seen == {"hybrid": [2], "exact": [2], "batch": [[2]], "neighbors": [2],
                    "reachable": [2], "edges": [2], "clusters": 0}
    assert len(calls) == 3  # the outer search, the hybrid one and the batch


@pytest.mark.parametrize("replace", ["set_hook", "clear_hook"])
@pytest.mark.parametrize("finaliser", ["gc.collect()", "[{} for _ in range(5000)]"])
def test_replaced_hook_finaliser_may_run_a_collection(tmp_path, replace, finaliser):
    # The finaliser of the replaced hook runs while the hook is being swapped; a
    # garbage collection there (asked for, or started by its allocations) visits the
    # database's hook. Run in a child process so that a hang ends in a timeout.
    script = f"""
import gc, ruzorira
db = ruzorira.RuzoriRA({str(tmp_path / "f.odb")!r}, dim=2)
db.insert([1.0, 0.0], {{}})
class H:
    def __del__(self):
        {finaliser}
        print("finalised", flush=True)
db.set_hook(H())
if {replace!r} == "set_hook":
    db.set_hook(H())
else:
    db.clear_hook()
print("replaced", len(db.search([1.0, 0.0], top_k=1)), flush=True)
"""
    try:
        r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                           timeout=60)
    except subprocess.TimeoutExpired as e:
        raise AssertionError(f"hook replacement hung: {e.stdout!r}")
    assert r.returncode == 0, r.stderr[-500:]
    assert r.stdout.splitlines()[:2] == ["finalised", "replaced 1"], r.stdout


@pytest.mark.parametrize("nested", ["search", "search_batch"])
def test_hook_recursing_into_searches_is_stopped(tmp_path, nested):
    # A hook on a batch's pool thread that searches again from every search it sees:
    # the recursion ends with an error at a fixed depth instead of running the pool
    # thread out of stack. In a child process, so that a crash shows as its status.
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("the batch pool has no worker thread")
    script = f"""
import threading, ruzorira
db = ruzorira.RuzoriRA({str(tmp_path / "r.odb")!r}, dim=4)
db.batch_insert([[1.0, float(i), 0.0, 0.0] for i in range(50)], [{{}}] * 50)
main = threading.get_ident()
chain = {{"thread": None, "level": 0, "deepest": 0, "searched": set(), "errors": set()}}
chain_done = threading.Event()
main_calls = [0]
class Deeper:
    def on_post_search(self, hits, ctx):
        me = threading.get_ident()
        if me == main:
            main_calls[0] += 1
            if main_calls[0] > 1:  # past query 0: leaves the rest to the pool
                chain_done.wait()
            return None
        if chain["thread"] is None:
            chain["thread"] = me
        # one search per level: the recursion is a line, not a tree
        if me != chain["thread"] or chain["level"] + 1 in chain["searched"]:
            return None
        chain["level"] += 1
        chain["searched"].add(chain["level"])
        chain["deepest"] = max(chain["deepest"], chain["level"])
        try:
            if {nested!r} == "search":
                db.search([1.0, 0.0, 0.0, 0.0], top_k=1)
            else:
                db.search_batch([[1.0, 0.0, 0.0, 0.0]] * 2, top_k=1, parallelism=1)
        except RuntimeError as e:
            chain["errors"].add(str(e))
        finally:
            chain["level"] -= 1
            if chain["level"] == 0:
                chain_done.set()
        return None
db.set_hook(Deeper())
out = db.search_batch([[1.0, 0.0, 0.0, 0.0]] * 16, top_k=1, parallelism=4)
print(len(out), chain["deepest"], sorted(chain["errors"]), flush=True)
"""
    try:
        r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                           timeout=120)
    except subprocess.TimeoutExpired as e:
        raise AssertionError(f"hung: {e.stdout!r}")
    assert r.returncode == 0, (r.returncode, r.stderr[-800:])
    msg = "无效输入 (Invalid input): Hook 内嵌套检索超过 64 层 (searches nested inside hooks exceed 64 levels)"
    assert r.stdout.strip() == f"16 64 {[msg]!r}", r.stdout


@pytest.mark.parametrize("nested", ["refractory", "clear"])
def test_hooks_of_two_databases_waiting_for_each_others_search_state(tmp_path, nested):
    # Two refractory searches, one per database, whose hooks each reach for the other
    # database's search state while their own search holds its own: one of the nested
    # calls is refused instead of both waiting for ever.
    dbs = [ruzorira.RuzoriRA(str(tmp_path / f"{n}.odb"), dim=2) for n in "ab"]
    for d in dbs:
        d.batch_insert([[1.0, 0.0], [0.0, 1.0]], [{}, {}])
    both_inside = threading.Barrier(2, timeout=20)
    nested_out = {}

    def refractory(d):
        return d.search_advanced([1.0, 0.0], top_k=1, enable_refractory_fatigue=True)

    class Cross:
        def __init__(self, me, other):
            self.me, self.other, self.calls = me, other, 0

        def on_post_search(self, hits, ctx):
            self.calls += 1
            if self.calls == 1:
                both_inside.wait()
                try:
                    if nested == "refractory":
                        refractory(self.other)
                    else:
                        self.other.clear_search_state()
                    nested_out[self.me] = "ok"
                except RuntimeError as e:
                    nested_out[self.me] = str(e)
            return None

    dbs[0].set_hook(Cross(0, dbs[1]))
    dbs[1].set_hook(Cross(1, dbs[0]))
    outer = {}

    def run(i):
        outer[i] = len(refractory(dbs[i]))

    threads = [threading.Thread(target=run, args=(i,), daemon=True) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=30)
    assert not any(t.is_alive() for t in threads), "the two searches wait for each other"
    assert outer == {0: 1, 1: 1}
    refused = ("无效输入 (Invalid input): Hook 内的 refractory 检索或 clear_search_state "
               "与其他线程互相等待检索状态，已拒绝 (Searches nested in hooks wait for each "
               "other's search state)")
    assert refused in nested_out.values(), nested_out
    assert set(nested_out.values()) <= {refused, "ok"}, nested_out
    for d in dbs:
        d.clear_hook()
        assert len(refractory(d)) == 1


def test_refractory_search_waiting_for_upkeep_while_a_hook_waits_for_its_state(tmp_path):
    # A hook of a plain search, holding the store's read lock, starts a refractory
    # search while another thread's refractory scan needs the write lock to refresh its
    # cache. The scan's upkeep must not hold the search state while it waits, or the
    # hook waits for the state and the scan for the hook's search.
    d = ruzorira.RuzoriRA(str(tmp_path / "u.odb"), dim=4)
    rng = random.Random(3)
    d.batch_insert([[rng.random() for _ in range(4)] for _ in range(10000)], [{}] * 10000)
    d.search([0.5] * 4)  # builds the index: plain searches no longer scan
    d.flush()  # the scan's cache is stale from here on
    in_hook, scan_started = threading.Event(), threading.Event()
    out = {}

    def refractory(**kw):
        return len(d.search_advanced([0.5] * 4, top_k=2, enable_refractory_fatigue=True, **kw))

    class Nested:
        calls = 0

        def on_post_search(self, hits, ctx):
            Nested.calls += 1
            if Nested.calls == 1:
                in_hook.set()
                scan_started.wait(20)
                time.sleep(0.3)  # lets the scan reach its upkeep
                out["nested"] = refractory()
            return None

    d.set_hook(Nested())
    plain = threading.Thread(target=lambda: out.update(plain=len(d.search([0.5] * 4, top_k=2))),
                             daemon=True)
    scan = threading.Thread(target=lambda: out.update(scan=refractory(force_brute_force=True)),
                            daemon=True)
    plain.start()
    assert in_hook.wait(20)
    scan.start()
    scan_started.set()
    plain.join(30)
    scan.join(30)
    assert not plain.is_alive() and not scan.is_alive(), "the searches wait for each other"
    assert out == {"plain": 2, "nested": 2, "scan": 2}


def test_batch_started_inside_a_nested_search_needs_no_write_lock(tmp_path):
    # A hook of a search on b searches a, whose hook starts a batch on a. The nested
    # search on a skipped the upkeep (its thread may not wait for the write lock), so a's
    # scan cache is still stale when the batch's pool threads run: they may not wait for
    # the write lock either, since the thread they work for holds a's read lock.
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("the batch pool has no worker thread")
    a = ruzorira.RuzoriRA(str(tmp_path / "a.odb"), dim=4)
    b = ruzorira.RuzoriRA(str(tmp_path / "b.odb"), dim=4)
    rng = random.Random(2)
    a.batch_insert([[rng.random() for _ in range(4)] for _ in range(300)], [{}] * 300)
    b.batch_insert([[rng.random() for _ in range(4)] for _ in range(30)], [{}] * 30)
    a.flush()  # the scan's cache is stale from here on
    out = {}

    class Once:
        def __init__(self, key, fn):
            self.key, self.fn = key, fn

        def on_post_search(self, hits, ctx):
            if self.key not in out:
                out[self.key] = self.fn()
            return None

    a.set_hook(Once("batch", lambda: [len(h) for h in
                                      a.search_batch([[0.5] * 4] * 8, top_k=2, parallelism=4)]))
    b.set_hook(Once("nested", lambda: len(a.search([0.5] * 4, top_k=2))))
    t = threading.Thread(target=lambda: out.update(outer=len(b.search([0.5] * 4, top_k=2))),
                         daemon=True)
    t.start()
    t.join(30)
    assert not t.is_alive(), "the batch's pool threads wait for their caller's read lock"
    assert out == {"batch": [2] * 8, "nested": 2, "outer": 2}
