"""Peak memory while a store becomes searchable: the build children of
ann_python_bench.py alone, with the resident size after each step.

  build_memory.py [cell ...] [--stores ours,hnswlib]

Cells are the names of ann_python_bench.CELLS (all three by default; RZ_BENCH_QUICK=1
for the small ones). Per cell the parent draws the data once (the same generator and
seed as the benchmark) and saves it; each store then builds in a fresh process that
loads the array (so both hold it): ours expected_nodes=n, batch_insert in 100k-row
calls with the payloads, then the first search (which builds the index); hnswlib
init_index + add_items(num_threads=-1). Printed: VmRSS / VmHWM in MB after each step,
then the peak (VmHWM) and ours / hnswlib."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ann_python_bench as apb  # noqa: E402


def status_mb():
    out = {}
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(("VmRSS:", "VmHWM:")):
                out[line.split(":")[0]] = int(line.split()[1]) / 1024.0
    return out


def step(log, name):
    s = status_mb()
    log.append((name, round(s["VmRSS"]), round(s["VmHWM"])))


def ours(d):
    import ruzorira
    log = []
    x = np.load(os.path.join(d, "x.npy"))
    q = np.load(os.path.join(d, "q.npy"))
    n, dim = x.shape
    step(log, "data loaded")
    db = ruzorira.RuzoriRA(os.path.join(d, "rz.odb"), dim=dim, expected_nodes=n)
    t = time.perf_counter()
    for s in range(0, n, 100_000):
        db.batch_insert(x[s:s + 100_000], apb.payloads(s, min(n, s + 100_000)))
        step(log, f"inserted {min(n, s + 100_000)}")
    db.search(q[0], top_k=apb.K, min_score=-1.0)
    step(log, f"first search ({time.perf_counter() - t:.1f} s)")
    db.close()
    return log


def hnswlib_(d):
    import hnswlib
    log = []
    x = np.load(os.path.join(d, "x.npy"))
    n, dim = x.shape
    step(log, "data loaded")
    t = time.perf_counter()
    index = hnswlib.Index(space="cosine", dim=dim)
    index.init_index(max_elements=n, ef_construction=200, M=16, random_seed=100)
    step(log, "init_index")
    index.add_items(x, np.arange(n), num_threads=-1)
    step(log, f"add_items ({time.perf_counter() - t:.1f} s)")
    return log


STORES = {"ours": ours, "hnswlib": hnswlib_}


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--stores")]
    stores = ["ours", "hnswlib"]
    for a in sys.argv[1:]:
        if a.startswith("--stores="):
            stores = a.split("=", 1)[1].split(",")
    print(f"load average {os.getloadavg()[0]:.1f}", flush=True)
    for i, (fam, n, dim) in enumerate(apb.CELLS):
        if args and fam not in args:
            continue
        d = tempfile.mkdtemp(prefix="rz_buildmem")
        try:
            x, q = apb.generate(apb.FAMILIES[fam], n, apb.NQ, dim, apb.SEED + i)
            np.save(os.path.join(d, "x.npy"), x)
            np.save(os.path.join(d, "q.npy"), q)
            del x, q
            peaks = {}
            for name in stores:
                p = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", name, d],
                                   stdout=subprocess.PIPE, text=True, check=True)
                log = json.loads(p.stdout.splitlines()[-1])
                print(f"-- {fam} {n} x {dim}, {name}", flush=True)
                for s, rss, hwm in log:
                    print(f"   {s:<28} VmRSS {rss:>6} MB  VmHWM {hwm:>6} MB", flush=True)
                peaks[name] = log[-1][2]
            line = ", ".join(f"{k} {v} MB" for k, v in peaks.items())
            if "ours" in peaks and "hnswlib" in peaks:
                line += f", ratio {peaks['ours'] / peaks['hnswlib']:.2f}"
            print(f"   peak: {line}; load average {os.getloadavg()[0]:.1f}", flush=True)
        finally:
            shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        print(json.dumps(STORES[sys.argv[2]](sys.argv[3])), flush=True)
    else:
        main()
