"""Searches that release the interpreter lock, a writer thread and the compaction thread
on one database at once. The scenario runs in a child process so that a deadlock ends
in a timeout and a crash in an exit status instead of taking the test run with it."""
import os
import subprocess
import sys
import textwrap

CHILD = textwrap.dedent(r'''
    import os, random, sys, threading, time
    import ruzorira

    ruzorira.init_logger()
    path, seconds = sys.argv[1], float(sys.argv[2])
    DIM = 64
    rng = random.Random(5)

    def vec(r=rng):
        return [r.uniform(-1.0, 1.0) for _ in range(DIM)]

    d = ruzorira.RuzoriRA(path, dim=DIM, sync_mode="normal")
    base = d.batch_insert([vec() for _ in range(4000)], [{"n": i} for i in range(4000)])
    # A budget of 1 MiB that the store already exceeds: every single insert ends in
    # an automatic flush.
    d.set_memory_limit(1)
    for i in base[:400]:
        d.index_text(i, f"alpha w{i % 17} beta")
    d.build_text_index()

    class ReadingHook:
        # Reads the store while its search holds the read lock, as the compaction
        # thread may be waiting for the write lock.
        def on_post_search(self, hits, ctx):
            if hits:
                d.get_payload(hits[0]["id"])
            return None

    d.set_hook(ReadingHook())
    d.enable_auto_compaction(1)

    stop = threading.Event()
    failures = []
    searches = [0]

    def guard(fn):
        def run():
            try:
                fn()
            except BaseException as e:  # reported by the parent
                failures.append(f"{threading.current_thread().name}: {type(e).__name__}: {e}")
                stop.set()
        return run

    def searcher(kind, seed):
        r = random.Random(seed)
        while not stop.is_set():
            q = vec(r)
            if kind == "search":
                res = [d.search(q, top_k=5, min_score=-1.0)]
            elif kind == "hybrid":
                res = [d.search_hybrid(q, f"alpha w{r.randrange(17)}", top_k=5, min_score=-1.0)]
            elif kind == "batch":
                res = d.search_batch([vec(r) for _ in range(6)], top_k=5, min_score=-1.0,
                                     parallelism=3)
            elif kind == "brute":
                res = [d.search_advanced(q, top_k=5, min_score=-1.0, force_brute_force=True)]
            else:  # keeps the interpreter lock while it waits for the store
                res = [d.search_exact(q, 5)]
            for hits in res:
                assert 0 < len(hits) <= 5, hits
                assert all(h.id > 0 and isinstance(h.payload, dict) for h in hits), hits
            searches[0] += 1
            time.sleep(r.random() * 0.002)  # leaves the writer its windows

    payloads = {i: {"n": i - base[0]} for i in base}
    edges = set()
    acked = [0]

    def write(fn, *args):
        # Writes are refused while a search holds the object; those never happened.
        while not stop.is_set():
            try:
                out = fn(*args)
            except RuntimeError as e:
                if str(e) != "Already borrowed":
                    raise
                time.sleep(0.0002)
                continue
            acked[0] += 1
            return True, out
        return False, None

    def writer():
        r = random.Random(11)
        k = 0
        while not stop.is_set():
            k += 1
            ok, nid = write(d.insert, vec(r), {"w": k})
            if not ok:
                break
            payloads[nid] = {"w": k}
            src = r.choice(sorted(payloads))
            ok, _ = write(d.link, src, nid, "w", 0.5)
            if not ok:
                break
            edges.add((src, nid))
            ok, _ = write(d.patch_payload, nid, {"p": k})
            if not ok:
                break
            payloads[nid]["p"] = k
            if k % 3 == 0:
                victim = r.choice(sorted(payloads))
                ok, _ = write(d.delete, victim)
                if not ok:
                    break
                del payloads[victim]
                edges.difference_update([e for e in edges if victim in e])

    threads = [threading.Thread(target=guard(lambda k=k, s=s: searcher(k, s)), name=k, daemon=True)
               for s, k in enumerate(["search", "hybrid", "batch", "brute", "exact", "hybrid"])]
    threads.append(threading.Thread(target=guard(writer), name="writer", daemon=True))
    for t in threads:
        t.start()
    time.sleep(seconds)
    stop.set()
    for t in threads:
        t.join(timeout=60)
        if t.is_alive():
            print("DEADLOCK", t.name, flush=True)
            os._exit(3)
    if failures:
        print("FAILED", failures, flush=True)
        sys.exit(4)

    def check(db, where):
        assert len(db) == len(payloads), (where, len(db), len(payloads))
        for nid, p in payloads.items():
            assert db.get_payload(nid) == p, (where, nid, db.get_payload(nid), p)
        for src, dst in edges:
            assert any(e.target_id == dst for e in db.get_edges(src)), (where, src, dst)

    check(d, "open")
    d.disable_auto_compaction()
    d.close()
    d = ruzorira.RuzoriRA(path, dim=DIM)
    check(d, "reopened")
    print(f"OK writes={acked[0]} searches={searches[0]}", flush=True)
''')


def run_child(tmp_path, seconds):
    env = dict(os.environ, RUZORIRA_LOG="info", NO_COLOR="1")
    try:
        p = subprocess.run([sys.executable, "-c", CHILD, str(tmp_path / "c.odb"), str(seconds)],
                           env=env, capture_output=True, text=True, timeout=240)
    except subprocess.TimeoutExpired as e:
        raise AssertionError(f"no progress within the time limit (deadlock?): {e.stdout}")
    return p


def test_searches_writes_and_compaction_at_once(tmp_path):
    p = run_child(tmp_path, 3.0)
    tail = (p.stdout[-3000:], p.stderr[-3000:])
    assert p.returncode == 0, tail
    last = p.stdout.strip().splitlines()[-1]
    assert last.startswith("OK "), tail
    counts = dict(kv.split("=") for kv in last.split()[1:])
    # every kind of write went through several times, and the background work ran
    assert int(counts["writes"]) >= 12 and int(counts["searches"]) >= 20, last
    assert "Compaction I/O" in p.stdout, tail
    assert "Memory pressure" in p.stdout, tail


EXIT_CHILD = textwrap.dedent(r'''
    import atexit, random, sys, threading, time
    mode, path = sys.argv[1], sys.argv[2]
    # Registered before the module's own exit handler, so it runs after it: a search
    # on the exiting thread itself still completes there.
    atexit.register(lambda: print("main search at exit:", len(db.search([0.5] * 64, top_k=3))))
    import ruzorira
    rng = random.Random(1)
    db = ruzorira.RuzoriRA(path, dim=64)
    db.batch_insert([[rng.random() for _ in range(64)] for _ in range(20000)], [{}] * 20000)

    def loop():
        while True:
            if mode == "batch":
                db.search_batch([[0.5] * 64] * 8, top_k=10, parallelism=2)
            else:
                db.search([0.5] * 64, top_k=10)

    for _ in range(4):
        threading.Thread(target=loop, daemon=True).start()
    time.sleep(0.2)
''')


def test_exit_while_daemon_threads_search(tmp_path):
    # A thread whose search returns while the interpreter shuts down must not take the
    # interpreter lock back: Python would end it from inside native code and abort the
    # process. The exiting thread's own searches still run.
    for mode in ("search", "batch"):
        for attempt in range(3):
            path = str(tmp_path / f"{mode}{attempt}.odb")
            r = subprocess.run([sys.executable, "-c", EXIT_CHILD, mode, path],
                               capture_output=True, timeout=120)
            assert r.returncode == 0, (mode, r.stderr.decode()[-500:])
            assert b"main search at exit: 3" in r.stdout, (mode, r.stdout, r.stderr[-500:])


WRITERS_CHILD = textwrap.dedent(r'''
    import faulthandler, random, sys, threading, time
    import ruzorira

    faulthandler.dump_traceback_later(120, exit=True)
    path, seconds = sys.argv[1], float(sys.argv[2])
    DIM = 8
    BUSY = ("Already borrowed", "Already mutably borrowed")
    CLOSED = "数据库已关闭 (Database closed)"
    d = ruzorira.RuzoriRA(path, dim=DIM)
    stop, closing = threading.Event(), threading.Event()
    failures, models = [], []
    ever = {}  # id -> every payload a write of it carried

    def vec(r):
        return [r.randrange(-64, 64) / 8.0 for _ in range(DIM)]  # exact in f32

    def call(fn, *args):
        # (done, result); a refused call changed nothing, so it is retried or dropped
        while not stop.is_set():
            try:
                return True, fn(*args)
            except RuntimeError as e:
                if str(e) == CLOSED and closing.is_set():
                    return False, None
                if str(e) not in BUSY:
                    raise
            time.sleep(0.0002)
        return False, None

    def writer(t):
        # Each writer owns its id range, so its model is exact whatever the interleaving.
        r = random.Random(t)
        nodes, edges, nxt = {}, {}, (t + 1) * 1_000_000
        models.append((nodes, edges))
        k = 0
        while not stop.is_set():
            k += 1
            op = r.choice(["insert", "batch", "patch", "vector", "delete", "link", "unlink",
                           "tx", "tx_open", "oql_mut"])
            ok = True
            if op == "insert" or not nodes:
                i, v, p = nxt, vec(r), {"t": t, "k": k}
                nxt += 1
                ever.setdefault(i, []).append(p)
                ok, _ = call(d.insert_with_id, i, v, p)
                if ok:
                    nodes[i] = (v, p)
            elif op == "batch":
                n = r.randrange(1, 12)
                ids = list(range(nxt, nxt + n))
                nxt += n
                vs, ps = [vec(r) for _ in ids], [{"t": t, "k": k, "j": j} for j in range(n)]
                for i, p in zip(ids, ps):
                    ever.setdefault(i, []).append(p)
                ok, _ = call(d.batch_insert_with_ids, ids, vs, ps)
                if ok:
                    nodes.update((i, (v, p)) for i, v, p in zip(ids, vs, ps))
            elif op in ("patch", "vector", "delete"):
                i = r.choice(sorted(nodes))
                v, p = nodes[i]
                if op == "patch":
                    p2 = dict(p, q=k)
                    ever[i].append(p2)
                    ok, _ = call(d.patch_payload, i, {"q": k})
                    if ok:
                        nodes[i] = (v, p2)
                elif op == "vector":
                    v2 = vec(r)
                    ok, _ = call(d.update_vector, v2, i)
                    if ok:
                        nodes[i] = (v2, p)
                else:
                    ok, _ = call(d.delete, i)
                    if ok:
                        del nodes[i]
                        for e in [e for e in edges if i in e[:2]]:
                            del edges[e]
            elif op == "link" and len(nodes) >= 2:
                a, b = r.sample(sorted(nodes), 2)
                lab, w = r.choice("xy"), r.randrange(1, 8) / 4
                ok, _ = call(d.link, a, b, lab, w)
                if ok:
                    edges[(a, b, lab)] = w
            elif op == "unlink" and edges:
                a, b, lab = r.choice(sorted(edges))
                ok, _ = call(d.unlink, a, b, lab)
                if ok:
                    del edges[(a, b, lab)]
            elif op in ("tx", "tx_open"):
                tx = d.transaction()
                i, v, p = nxt, vec(r), {"t": t, "k": k, "tx": 1}
                nxt += 1
                tx.insert_with_id(i, v, p)
                if op == "tx_open" or r.random() < 0.3:
                    if op == "tx":
                        tx.rollback()
                    continue  # left open or rolled back: never applied
                ever.setdefault(i, []).append(p)
                ok, _ = call(tx.commit)
                if ok:
                    nodes[i] = (v, p)
            elif op == "oql_mut":
                i = r.choice(sorted(nodes))
                kk = nodes[i][1]["k"]
                hit = [j for j, (_, p) in nodes.items() if p["k"] == kk]
                new = {j: dict(nodes[j][1], o=k) for j in hit}
                for j, p in new.items():
                    ever[j].append(p)
                ok, res = call(d.oql_mut, f"MATCH (a {{t: {t}, k: {kk}}}) SET a.o == {k}")
                if ok:
                    assert res["affected"] == len(hit), (res, hit)
                    nodes.update((j, (nodes[j][0], p)) for j, p in new.items())
            if not ok:
                return

    def searcher(s):
        r = random.Random(100 + s)
        while not stop.is_set():
            time.sleep(r.random() * 0.002)
            try:
                if r.random() < 0.5:
                    res = [d.search(vec(r), top_k=5, min_score=-1.0)]
                else:
                    res = d.search_batch([vec(r) for _ in range(3)], top_k=5, min_score=-1.0,
                                         parallelism=2)
            except RuntimeError as e:
                if str(e) == CLOSED and closing.is_set():
                    continue
                raise
            for hits in res:
                for h in hits:  # only payloads some write carried
                    assert h.payload in ever.get(h.id, []), (h.id, h.payload)

    def guard(fn, a):
        def run():
            try:
                fn(a)
            except BaseException as e:
                failures.append(f"{fn.__name__}{a}: {type(e).__name__}: {e}")
                stop.set()
        return run

    threads = [threading.Thread(target=guard(writer, t), daemon=True) for t in range(4)]
    threads += [threading.Thread(target=guard(searcher, s), daemon=True) for s in range(2)]
    for t in threads:
        t.start()
    time.sleep(seconds)
    closing.set()  # close while the others are still calling
    while True:
        try:
            d.close()
            break
        except RuntimeError as e:
            assert str(e) in BUSY, e
            time.sleep(0.0005)
    time.sleep(0.3)
    stop.set()
    for t in threads:
        t.join(60)
        if t.is_alive():
            print("DEADLOCK", flush=True)
            faulthandler.dump_traceback()
            sys.exit(3)
    if failures:
        print("FAILED", failures, flush=True)
        sys.exit(4)

    d = ruzorira.RuzoriRA(path, dim=DIM)
    want, edges = {}, {}
    for n, e in models:
        want.update(n)
        edges.update(e)
    assert sorted(d.all_node_ids()) == sorted(want), "lost or phantom nodes"
    for i, (v, p) in want.items():
        got = d.get(i)
        assert (got.payload, list(got.vector)) == (p, v), (i, got.payload, p)
        out = sorted((e.target_id, e.label, e.weight) for e in d.get_edges(i))
        assert out == sorted((b, lab, w) for (a, b, lab), w in edges.items() if a == i), i
    print(f"OK nodes={len(want)}", flush=True)
''')


def test_writers_with_transactions_then_close_mid_call(tmp_path):
    # Writers on their own id ranges (single writes, batches, transactions committed,
    # rolled back or left open, statements) beside searches; the database is closed
    # while they still call. Afterwards, reopened, it holds exactly what the calls that
    # returned wrote.
    env = dict(os.environ, NO_COLOR="1")
    try:
        p = subprocess.run([sys.executable, "-c", WRITERS_CHILD, str(tmp_path / "w.odb"), "0.5"],
                           env=env, capture_output=True, text=True, timeout=240)
    except subprocess.TimeoutExpired as e:
        raise AssertionError(f"no progress within the time limit (deadlock?): {e.stdout}")
    tail = (p.stdout[-3000:], p.stderr[-3000:])
    assert p.returncode == 0, tail
    assert p.stdout.strip().splitlines()[-1].startswith("OK nodes="), tail
