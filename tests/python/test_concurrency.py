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
