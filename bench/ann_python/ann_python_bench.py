"""Approximate search from Python, ruzorira against the hnswlib and faiss-cpu wheels,
on three cells of the recall grid (datagen/families.h, mirrored here in numpy).

Per cell, each store in a fresh process of its own (the parent only makes the data and
the exact answer):
  build   on all cores: ours batch_insert + the first search (which builds the index),
          hnswlib add_items(num_threads=-1), faiss IndexHNSWFlat.add; seconds and peak
          RSS of the process; then the smallest setting reaching the recall to match
          (ours: the defaults, or the smallest recall_k reaching 0.95 when the defaults
          do not; peers: the smallest ef reaching ours), found with batch searches.
  single  one core (taskset): one query per call from Python, top-10, QPS and recall.
  batch   N = 2 and 8 cores: ours search_batch(parallelism=N), hnswlib
          knn_query(num_threads=N), faiss search with N OpenMP threads; ours' CPU/wall.
  engine  one core: the same searches as ours' single pass, on the engine directly
          (bench_ann_python), for the module's share of a search from Python.
The search processes run twice in turn (ours, hnswlib, faiss, ours, ...), best taken;
then ours' single pass and the engine's twice more, the binding's share taken from the
least CPU time of each over the four.

HNSW peers: M 16, efConstruction 200, cosine (hnswlib space "cosine"; faiss inner
product on normalised rows). Ours: top_k 10, min_score -1 (every hit kept), the rest at
the defaults but recall_k. Hits of ours carry a small JSON payload.

RZ_BENCH_QUICK=1 runs small cells. RZ_ANN_PY_CELLS=a,b picks cells by name;
RZ_ANN_PY_ROWS=n gives the cells run n rows instead of their own size.
RZ_ANN_PY_DIR=path keeps each cell's data and built stores there and reuses them in a
later run (the build figures are then the first run's); RZ_ANN_PY_PHASE=build stops
after the builds, so that the timed searches can run alone later."""
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

QUICK = os.environ.get("RZ_BENCH_QUICK") == "1"
K = 10
NQ = 200 if QUICK else 1000
SEED = 1234
# The timed rounds a store's searches run in turn with the others', best taken;
# RZ_ANN_PY_ROUNDS asks for more where outside load moves single runs.
ROUNDS = max(1, int(os.environ.get("RZ_ANN_PY_ROUNDS", "2")))
# Alternations of the module's and the engine's single searches for the binding's share
# (the first ROUNDS are the timed rounds'): on a loaded machine one pair moves by 10 %.
BINDING_ROUNDS = max(4, ROUNDS)
BATCH_THREADS = (2, 8)
RECALL_GOAL = 0.95
RECALL_KS = [0, 96, 128, 160, 192, 256, 320, 384, 512, 768, 1024, 1536, 2048]
EFS = [10, 12, 16, 20, 24, 28, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256,
       320, 384, 448, 512, 640, 768, 1024, 1536, 2048]
HERE = os.path.dirname(os.path.abspath(__file__))

# (name, family, n, dim): family as in datagen/families.h.
FAMILIES = {
    "mix100_s0.3_norm": dict(shape="mixture", clusters=100, spread=0.3, normalised=True),
    "mixN/1k_s1.0": dict(shape="mixture", clusters=0, spread=1.0, normalised=False),
    "powerlaw1000_s0.3": dict(shape="powerlaw", clusters=1000, spread=0.3, normalised=False),
}
if QUICK:
    CELLS = [("mix100_s0.3_norm", 20_000, 768), ("mixN/1k_s1.0", 50_000, 128),
             ("powerlaw1000_s0.3", 20_000, 384)]
else:
    CELLS = [("mix100_s0.3_norm", 100_000, 768), ("mixN/1k_s1.0", 1_000_000, 128),
             ("powerlaw1000_s0.3", 200_000, 384)]


# ---------------------------------------------------------------- data (parent)

def generate(family, n, nq, dim, seed):
    """n base rows and nq held-out queries of one family: a Gaussian mixture whose
    centres are N(0, 1) and whose points are centre + spread * N(0, 1), clusters of
    equal shares or of shares 1 / (c + 1) (power law); rows normalised when asked."""
    rng = np.random.default_rng(seed)
    total = n + nq
    clusters = family["clusters"] or max(1, n // 1000)
    centres = rng.standard_normal((clusters, dim), dtype=np.float32)
    if family["shape"] == "powerlaw":
        p = 1.0 / np.arange(1, clusters + 1)
        labels = rng.choice(clusters, size=total, p=p / p.sum())
    else:
        labels = rng.integers(0, clusters, size=total)
    out = np.empty((total, dim), dtype=np.float32)
    step = 100_000
    for s in range(0, total, step):
        e = min(total, s + step)
        out[s:e] = centres[labels[s:e]]
        out[s:e] += np.float32(family["spread"]) * rng.standard_normal((e - s, dim),
                                                                        dtype=np.float32)
    if family["normalised"]:
        out /= np.linalg.norm(out, axis=1, keepdims=True)
    return out[:n], out[n:]


def exact_top(x, q):
    """The exact top K by cosine similarity, best first."""
    xn = x / np.linalg.norm(x, axis=1, keepdims=True)
    qn = q / np.linalg.norm(q, axis=1, keepdims=True)
    out = np.empty((len(q), K), dtype=np.int64)
    for s in range(0, len(q), 100):
        sims = qn[s:s + 100] @ xn.T
        part = np.argpartition(-sims, K, axis=1)[:, :K]
        order = np.argsort(-np.take_along_axis(sims, part, axis=1), axis=1)
        out[s:s + 100] = np.take_along_axis(part, order, axis=1)
    return out


def recall(found, truth):
    return float(np.mean([len(set(f) & set(t)) / K for f, t in zip(found, truth.tolist())]))


# ---------------------------------------------------------------- children

def peak_rss_mb():
    """The process's peak resident set. VmHWM, not ru_maxrss: Linux carries a parent's
    ru_maxrss over into a child it starts, so the parent's data would show in every child."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def load(d):
    return (np.load(os.path.join(d, "x.npy")), np.load(os.path.join(d, "q.npy")),
            np.load(os.path.join(d, "truth.npy")))


def first_reaching(settings, recall_of, goal):
    """The first setting whose recall reaches goal (the last one tried otherwise)."""
    seen = []
    for s in settings:
        r = recall_of(s)
        seen.append((s, r))
        if r >= goal:
            break
    return seen[-1], seen


def payloads(s, e):
    return [{"row": i, "cat": i % 10} for i in range(s, e)]


def ours_build(d, args):
    import ruzorira
    x, q, truth = load(d)
    n, dim = x.shape
    db = ruzorira.RuzoriRA(os.path.join(d, "rz.odb"), dim=dim, expected_nodes=n)
    t = time.perf_counter()
    for s in range(0, n, 100_000):
        ids = db.batch_insert(x[s:s + 100_000], payloads(s, min(n, s + 100_000)))
        assert ids[0] == s + 1
    insert_s = time.perf_counter() - t
    db.search(q[0], top_k=K, min_score=-1.0)  # the index builds here
    build_s = time.perf_counter() - t
    rss = peak_rss_mb()

    def rec(rk):
        res = db.search_batch(q, top_k=K, recall_k=rk, min_score=-1.0)
        return recall([[h.id - 1 for h in hits] for hits in res], truth)
    r_default = rec(0)
    if r_default >= RECALL_GOAL:
        chosen = (0, r_default)
    else:
        chosen, _ = first_reaching(RECALL_KS[1:], rec, RECALL_GOAL)
    db.close()
    return dict(build_s=build_s, insert_s=insert_s, first_search_s=build_s - insert_s,
                rss_mb=rss, recall_default=r_default, recall_k=chosen[0], recall=chosen[1])


def faiss_info():
    """faiss and which of its code paths runs: wheels before 1.13 ship one library per
    instruction set (swigfaiss_avx2, _avx512...) and the loader logs the one it took;
    later ones are one library that picks its SIMD level at run time."""
    import logging
    msgs = []

    class Keep(logging.Handler):
        def emit(self, record):
            msgs.append(record.getMessage())
    logger = logging.getLogger("faiss.loader")
    logger.setLevel(logging.INFO)
    logger.addHandler(Keep())
    import faiss
    if hasattr(faiss, "SIMDConfig") and faiss.SIMDConfig.has_dynamic_dispatch():
        how = "dynamic dispatch, SIMD level " + faiss.to_string(faiss.SIMDConfig.get_level())
    else:
        loaded = [m for m in msgs if m.startswith("Successfully loaded")]
        how = loaded[-1] if loaded else "?"
    return faiss, f"faiss-cpu {faiss.__version__} ({how})"


def hnswlib_build(d, args):
    import hnswlib
    x, q, truth = load(d)
    n, dim = x.shape
    t = time.perf_counter()
    index = hnswlib.Index(space="cosine", dim=dim)
    index.init_index(max_elements=n, ef_construction=200, M=16, random_seed=100)
    index.add_items(x, np.arange(n), num_threads=-1)
    build_s = time.perf_counter() - t
    rss = peak_rss_mb()

    def rec(ef):
        index.set_ef(ef)
        labels, _ = index.knn_query(q, k=K, num_threads=-1)
        return recall(labels, truth)
    chosen, _ = first_reaching(EFS, rec, args["goal"])
    index.save_index(os.path.join(d, "hnsw.bin"))
    return dict(build_s=build_s, rss_mb=rss, ef=chosen[0], recall=chosen[1])


def faiss_build(d, args):
    faiss, info = faiss_info()
    x, q, truth = load(d)
    n, dim = x.shape
    t = time.perf_counter()
    faiss.normalize_L2(x)
    index = faiss.IndexHNSWFlat(dim, 16, faiss.METRIC_INNER_PRODUCT)
    index.hnsw.efConstruction = 200
    index.add(x)
    build_s = time.perf_counter() - t
    rss = peak_rss_mb()
    faiss.normalize_L2(q)

    def rec(ef):
        index.hnsw.efSearch = ef
        _, labels = index.search(q, K)
        return recall(labels, truth)
    chosen, _ = first_reaching(EFS, rec, args["goal"])
    faiss.write_index(index, os.path.join(d, "faiss.bin"))
    return dict(build_s=build_s, rss_mb=rss, ef=chosen[0], recall=chosen[1], build=info)


def timed_loop(fn, q, passes=3):
    """One call per query, passes times over the queries (the first warms the caches):
    the results of the last pass, queries a second and CPU microseconds a query of the
    best pass."""
    best, best_cpu = float("inf"), float("inf")
    for p in range(passes):
        t, c = time.perf_counter(), time.process_time()
        res = [fn(v) for v in q]
        wall, cpu = time.perf_counter() - t, time.process_time() - c
        if p > 0 or passes == 1:
            best, best_cpu = min(best, wall), min(best_cpu, cpu)
    return res, len(q) / best, best_cpu * 1e6 / len(q)


def timed_batch(fn, min_secs=1.0):
    """Queries a second of repeated batch calls, and CPU seconds over wall seconds."""
    fn()  # warm
    reps, wall, cpu = 0, 0.0, 0.0
    while wall < min_secs or reps < 3:
        t0, c0 = time.perf_counter(), os.times()
        fn()
        c1 = os.times()
        wall += time.perf_counter() - t0
        cpu += (c1.user - c0.user) + (c1.system - c0.system)
        reps += 1
    return reps, wall, cpu


def ours_single(d, args):
    import ruzorira
    x, q, truth = load(d)
    del x
    db = ruzorira.RuzoriRA(os.path.join(d, "rz.odb"), dim=q.shape[1])
    out = {}
    settings = (("default", 0), ("chosen", args["recall_k"]))
    for name, rk in settings[1:] if args.get("chosen_only") else settings:
        res, qps, cpu_us = timed_loop(
            lambda v: db.search(v, top_k=K, recall_k=rk, min_score=-1.0), q)
        out[name] = dict(qps=qps, recall=recall([[h.id - 1 for h in r] for r in res], truth))
        if name == "chosen":
            out["id_sum"] = sum(h.id for r in res for h in r)
            out["us_per_query"] = 1e6 / qps
            out["cpu_us_per_query"] = cpu_us
    db.close()
    return out


def hnswlib_single(d, args):
    import hnswlib
    _, q, truth = load(d)
    index = hnswlib.Index(space="cosine", dim=q.shape[1])
    index.load_index(os.path.join(d, "hnsw.bin"))
    index.set_num_threads(1)
    index.set_ef(args["ef"])
    res, qps, cpu_us = timed_loop(lambda v: index.knn_query(v, k=K)[0][0], q)
    return dict(qps=qps, cpu_us_per_query=cpu_us, recall=recall(res, truth))


def faiss_single(d, args):
    faiss, _ = faiss_info()
    faiss.omp_set_num_threads(1)
    _, q, truth = load(d)
    faiss.normalize_L2(q)
    index = faiss.read_index(os.path.join(d, "faiss.bin"))
    index.hnsw.efSearch = args["ef"]
    res, qps, cpu_us = timed_loop(lambda v: index.search(v[None, :], K)[1][0], q)
    return dict(qps=qps, cpu_us_per_query=cpu_us, recall=recall(res, truth))


def ours_batch(d, args):
    import ruzorira
    _, q, truth = load(d)
    db = ruzorira.RuzoriRA(os.path.join(d, "rz.odb"), dim=q.shape[1])
    n_threads, rk = args["threads"], args["recall_k"]
    fn = lambda: db.search_batch(q, top_k=K, recall_k=rk, min_score=-1.0,
                                 parallelism=n_threads)
    r = recall([[h.id - 1 for h in hits] for hits in fn()], truth)
    reps, wall, cpu = timed_batch(fn)
    db.close()
    return dict(qps=reps * len(q) / wall, cpu_wall=cpu / wall, recall=r)


def hnswlib_batch(d, args):
    import hnswlib
    _, q, truth = load(d)
    index = hnswlib.Index(space="cosine", dim=q.shape[1])
    index.load_index(os.path.join(d, "hnsw.bin"))
    index.set_ef(args["ef"])
    fn = lambda: index.knn_query(q, k=K, num_threads=args["threads"])
    r = recall(fn()[0], truth)
    reps, wall, cpu = timed_batch(fn)
    return dict(qps=reps * len(q) / wall, cpu_wall=cpu / wall, recall=r)


def faiss_batch(d, args):
    faiss, _ = faiss_info()
    faiss.omp_set_num_threads(args["threads"])
    _, q, truth = load(d)
    faiss.normalize_L2(q)
    index = faiss.read_index(os.path.join(d, "faiss.bin"))
    index.hnsw.efSearch = args["ef"]
    fn = lambda: index.search(q, K)
    r = recall(fn()[1], truth)
    reps, wall, cpu = timed_batch(fn)
    return dict(qps=reps * len(q) / wall, cpu_wall=cpu / wall, recall=r)


CHILDREN = {f.__name__: f for f in (ours_build, hnswlib_build, faiss_build, ours_single,
                                    hnswlib_single, faiss_single, ours_batch, hnswlib_batch,
                                    faiss_batch)}


def child_main(name, d, args):
    out = CHILDREN[name](d, json.loads(args))
    print("CHILD " + json.dumps(out), flush=True)


# ---------------------------------------------------------------- parent

def cores(n):
    """The first n processors this process may run on, for taskset."""
    allowed = sorted(os.sched_getaffinity(0))
    return ",".join(str(c) for c in allowed[:n])


def run_child(name, d, args=None, threads=None):
    cmd = [sys.executable, os.path.abspath(__file__), "--child", name, d, json.dumps(args or {})]
    if threads is not None:
        cmd = ["taskset", "-c", cores(threads)] + cmd
    p = subprocess.run(cmd, stdout=subprocess.PIPE, text=True)
    if p.returncode != 0:
        sys.stdout.write(p.stdout)
        raise SystemExit(f"{name} failed with exit code {p.returncode}")
    line = [ln for ln in p.stdout.splitlines() if ln.startswith("CHILD ")][-1]
    return json.loads(line[len("CHILD "):])


def run_engine(d, nq, dim, recall_k):
    """Per-query microseconds of ours on the engine directly, one core, best pass."""
    binary = os.environ.get("RZ_BENCH_BIN", "")
    if not os.path.exists(binary):
        return None
    p = subprocess.run(["taskset", "-c", cores(1), binary, os.path.join(d, "rz.odb"),
                        os.path.join(d, "q.f32"), str(nq), str(dim), str(K), str(recall_k), "2"],
                       stdout=subprocess.PIPE, text=True, check=True)
    fields = dict(kv.split("=") for kv in p.stdout.split()[1:])
    return dict(us_per_query=float(fields["us_per_query"]),
                cpu_us_per_query=float(fields["cpu_us_per_query"]), id_sum=int(fields["id_sum"]))


def best_of(runs, key="qps"):
    return max(runs, key=lambda r: r[key])


def run_cell(fam_name, n, dim, seed):
    keep = os.environ.get("RZ_ANN_PY_DIR")
    if keep:
        d = os.path.join(keep, f"{fam_name.replace('/', '_')}_{n}_{dim}")
        os.makedirs(d, exist_ok=True)
    else:
        d = tempfile.mkdtemp(prefix="rz_annpy")
    builds_path = os.path.join(d, "builds.json")
    try:
        if os.path.exists(builds_path):
            with open(builds_path) as f:
                ours_b, hnsw_b, faiss_b = json.load(f)
            print(f"-- {fam_name} {n} x {dim}: data and builds kept in {d}", flush=True)
        else:
            t = time.perf_counter()
            x, q = generate(FAMILIES[fam_name], n, NQ, dim, seed)
            truth = exact_top(x, q)
            np.save(os.path.join(d, "x.npy"), x)
            np.save(os.path.join(d, "q.npy"), q)
            np.save(os.path.join(d, "truth.npy"), truth)
            q.astype(np.float32).tofile(os.path.join(d, "q.f32"))
            del x
            print(f"-- {fam_name} {n} x {dim}: data and exact top-{K} in "
                  f"{time.perf_counter() - t:.1f} s", flush=True)

            ours_b = run_child("ours_build", d)
            goal = ours_b["recall"]
            hnsw_b = run_child("hnswlib_build", d, {"goal": goal})
            faiss_b = run_child("faiss_build", d, {"goal": goal})
            if keep:
                with open(builds_path, "w") as f:
                    json.dump([ours_b, hnsw_b, faiss_b], f)
        for name, b in (("ours", ours_b), ("hnswlib", hnsw_b), ("faiss", faiss_b)):
            print(f"   build {name}: {json.dumps(b)}", flush=True)
        if os.environ.get("RZ_ANN_PY_PHASE") == "build":
            return None
        q = np.load(os.path.join(d, "q.npy"))

        single = {"ours": [], "hnswlib": [], "faiss": [], "engine": []}
        for _ in range(ROUNDS):
            single["ours"].append(run_child("ours_single", d, {"recall_k": ours_b["recall_k"]}, 1))
            eng = run_engine(d, len(q), dim, ours_b["recall_k"])
            if eng is not None:
                single["engine"].append(eng)
            single["hnswlib"].append(run_child("hnswlib_single", d, {"ef": hnsw_b["ef"]}, 1))
            single["faiss"].append(run_child("faiss_single", d, {"ef": faiss_b["ef"]}, 1))
        binding_cpu = [r["cpu_us_per_query"] for r in single["ours"]]
        for _ in range(BINDING_ROUNDS - ROUNDS if single["engine"] else 0):
            binding_cpu.append(run_child("ours_single", d, {"recall_k": ours_b["recall_k"],
                                                            "chosen_only": True}, 1)
                               ["cpu_us_per_query"])
            single["engine"].append(run_engine(d, len(q), dim, ours_b["recall_k"]))
        batch = {}
        for nt in BATCH_THREADS:
            runs = {"ours": [], "hnswlib": [], "faiss": []}
            for _ in range(ROUNDS):
                runs["ours"].append(run_child(
                    "ours_batch", d, {"threads": nt, "recall_k": ours_b["recall_k"]}, nt))
                runs["hnswlib"].append(run_child(
                    "hnswlib_batch", d, {"threads": nt, "ef": hnsw_b["ef"]}, nt))
                runs["faiss"].append(run_child(
                    "faiss_batch", d, {"threads": nt, "ef": faiss_b["ef"]}, nt))
            batch[nt] = {k: best_of(v) for k, v in runs.items()}
        ours_s = max(single["ours"], key=lambda r: r["chosen"]["qps"])
        eng = None
        if single["engine"]:
            eng = dict(us_per_query=min(r["us_per_query"] for r in single["engine"]),
                       cpu_us_per_query=min(r["cpu_us_per_query"] for r in single["engine"]),
                       id_sum=single["engine"][-1]["id_sum"])
        ours_s["cpu_us_per_query"] = min(r["cpu_us_per_query"] for r in single["ours"])
        ours_s["binding_cpu_us_per_query"] = min(binding_cpu)
        if eng is not None and eng["id_sum"] != ours_s["id_sum"]:
            print(f"   warning: the engine's hits differ from the module's "
                  f"({eng['id_sum']} != {ours_s['id_sum']})", flush=True)
        out = dict(cell=f"{fam_name} {n // 1000}k x {dim}", build={
            "ours": ours_b, "hnswlib": hnsw_b, "faiss": faiss_b}, single={
            "ours": ours_s, "hnswlib": best_of(single["hnswlib"]),
            "faiss": best_of(single["faiss"]), "engine": eng}, batch=batch)
        for peer in ("hnswlib", "faiss"):
            out["single"][peer]["cpu_us_per_query"] = min(r["cpu_us_per_query"]
                                                          for r in single[peer])
        return out
    finally:
        if not keep:
            shutil.rmtree(d, ignore_errors=True)


def report(cells):
    worst = dict(ratio_qps=float("inf"), ratio_batch=float("inf"), cpu_wall=float("inf"),
                 ratio_build=0.0, rss_ratio=0.0, binding_overhead=0.0)
    for c in cells:
        b, s = c["build"], c["single"]
        o = b["ours"]
        print(f"\n{c['cell']}: ours recall@{K} at the defaults {o['recall_default']:.3f}; "
              f"matched at recall_k {o['recall_k'] or 'default'} ({o['recall']:.3f}); "
              f"hnswlib ef {b['hnswlib']['ef']} ({b['hnswlib']['recall']:.3f}), "
              f"faiss efSearch {b['faiss']['ef']} ({b['faiss']['recall']:.3f})")
        print(f"  {'':10} {'build s':>8} {'RSS MB':>8} {'1-thr QPS':>10} {'recall':>7}" +
              "".join(f" {f'batch{nt} QPS':>11} {'CPU/wall':>8}" for nt in BATCH_THREADS))
        for name in ("ours", "hnswlib", "faiss"):
            sq = s[name]["chosen"] if name == "ours" else s[name]
            extra = (f" (insert {o['insert_s']:.1f} + first search {o['first_search_s']:.1f})"
                     if name == "ours" else "")
            print(f"  {name:10} {b[name]['build_s']:8.1f} {b[name]['rss_mb']:8.0f} "
                  f"{sq['qps']:10.0f} {sq['recall']:7.3f}" +
                  "".join(f" {c['batch'][nt][name]['qps']:11.0f} "
                          f"{c['batch'][nt][name]['cpu_wall']:8.2f}" for nt in BATCH_THREADS) +
                  extra)
        if o["recall_k"]:
            dq = s["ours"]["default"]
            print(f"  ours at the defaults: 1-thr QPS {dq['qps']:.0f}, recall {dq['recall']:.3f}")
        best_peer = max(s["hnswlib"]["qps"], s["faiss"]["qps"])
        r_qps = s["ours"]["chosen"]["qps"] / best_peer
        # The same from CPU time a query (best pass of each store), which a loaded
        # machine moves less than the wall time.
        best_peer_cpu = min(s["hnswlib"]["cpu_us_per_query"], s["faiss"]["cpu_us_per_query"])
        r_qps_cpu = best_peer_cpu / s["ours"]["cpu_us_per_query"]
        r_batch = min(c["batch"][nt]["ours"]["qps"] /
                      max(c["batch"][nt]["hnswlib"]["qps"], c["batch"][nt]["faiss"]["qps"])
                      for nt in BATCH_THREADS)
        cpu_wall = min(c["batch"][nt]["ours"]["cpu_wall"] / nt for nt in BATCH_THREADS)
        r_build = o["build_s"] / b["hnswlib"]["build_s"]
        r_rss = o["rss_mb"] / b["hnswlib"]["rss_mb"]
        print(f"  1-thread CPU us a query: ours {s['ours']['cpu_us_per_query']:.1f}, hnswlib "
              f"{s['hnswlib']['cpu_us_per_query']:.1f}, faiss {s['faiss']['cpu_us_per_query']:.1f}")
        line = (f"  ratios: qps {r_qps:.2f} (by CPU time {r_qps_cpu:.2f}), batch {r_batch:.2f}, "
                f"CPU/wall per thread "
                f"{cpu_wall:.2f}, build/hnswlib {r_build:.2f} (/faiss "
                f"{o['build_s'] / b['faiss']['build_s']:.2f}), RSS/hnswlib {r_rss:.2f}")
        e = s["engine"]
        if e is not None:
            py_us, py_cpu = s["ours"]["us_per_query"], s["ours"]["binding_cpu_us_per_query"]
            overhead = py_cpu / e["cpu_us_per_query"] - 1.0
            worst["binding_overhead"] = max(worst["binding_overhead"], overhead)
            line += (f"\n  per query, top-{K} with payloads: engine {e['us_per_query']:.1f} us "
                     f"wall / {e['cpu_us_per_query']:.1f} us CPU, from Python {py_us:.1f} / "
                     f"{py_cpu:.1f} us: binding {overhead * 100:+.1f} % CPU "
                     f"({(py_us / e['us_per_query'] - 1) * 100:+.1f} % wall)")
        print(line, flush=True)
        worst["ratio_qps"] = min(worst["ratio_qps"], r_qps)
        worst["ratio_batch"] = min(worst["ratio_batch"], r_batch)
        worst["cpu_wall"] = min(worst["cpu_wall"], cpu_wall)
        worst["ratio_build"] = max(worst["ratio_build"], r_build)
        worst["rss_ratio"] = max(worst["rss_ratio"], r_rss)
    print("\nRESULT " + " ".join(f"{k}={v:.2f}" if k != "binding_overhead" else f"{k}={v:.3f}"
                                 for k, v in worst.items()), flush=True)


def main():
    import hnswlib  # noqa: F401  (fail early when a peer is missing)
    _, info = faiss_info()
    load1, load5, _ = os.getloadavg()
    print(f"peers: hnswlib {_version('hnswlib')} (built from source by pip: -O3 "
          f"-march=native), {info}; load average {load1:.1f} / {load5:.1f}", flush=True)
    pick = os.environ.get("RZ_ANN_PY_CELLS")
    cells = []
    rows = os.environ.get("RZ_ANN_PY_ROWS")
    for i, (fam, n, dim) in enumerate(CELLS):
        if pick and fam not in pick.split(","):
            continue
        if rows:
            n = int(rows)
        c = run_cell(fam, n, dim, SEED + i)
        if c is not None:
            cells.append(c)
    if cells:
        report(cells)
    load1, load5, _ = os.getloadavg()
    print(f"load average at the end {load1:.1f} / {load5:.1f}")


def _version(pkg):
    from importlib.metadata import version
    return version(pkg)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child_main(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        main()
