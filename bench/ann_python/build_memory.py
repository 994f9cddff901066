"""Peak memory while a store becomes searchable: the build children of
ann_python_bench.py alone, with the resident size after each step.

  build_memory.py [cell ...] [--stores ours,hnswlib] [--maps]

Cells are the names of ann_python_bench.CELLS (all three by default; RZ_BENCH_QUICK=1
for the small ones; RZ_ANN_PY_ROWS=n runs them at n rows). Per cell the parent draws the data once (the same generator and
seed as the benchmark) and saves it; each store then builds in a fresh process that
loads the array (so both hold it): ours expected_nodes=n, batch_insert in 100k-row
calls with the payloads, then the first search (which builds the index); hnswlib
init_index + add_items(num_threads=-1). Printed: VmRSS / VmHWM in MB after each step,
then the peak (VmHWM) and ours / hnswlib. --maps samples the child's /proc/PID/smaps every
50 ms and prints, for the sample of most resident memory, its mappings of 4 MiB or more
(the store's vectors, the build's rows, the index's rows and the like are mappings of
their own) and the sum of the rest."""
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


def smaps(pid):
    """[(resident KiB, name, address range)] of every mapping, or None once it is gone."""
    maps = []
    try:
        with open(f"/proc/{pid}/smaps") as f:
            for line in f:
                p = line.split()
                if p and "-" in p[0] and not p[0].endswith(":"):
                    maps.append([0, p[5] if len(p) > 5 else "[anon]", p[0]])
                elif p and p[0] == "Rss:" and maps:
                    maps[-1][0] = int(p[1])
    except (FileNotFoundError, ProcessLookupError):
        return None
    return maps


def run_child(name, d, sample):
    """The child's log, and with sample the mappings at its most resident sample."""
    p = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--child", name, d],
                         stdout=subprocess.PIPE, text=True)
    best, best_total = None, 0
    while sample and p.poll() is None:
        m = smaps(p.pid)
        if m and sum(r for r, _, _ in m) > best_total:
            best, best_total = m, sum(r for r, _, _ in m)
        time.sleep(0.05)
    out = p.communicate()[0]
    if p.returncode != 0:
        raise subprocess.CalledProcessError(p.returncode, p.args)
    return json.loads(out.splitlines()[-1]), best


def print_maps(maps):
    total = sum(r for r, _, _ in maps)
    print(f"   most resident sample {total / 1024:.0f} MiB; mappings of 4 MiB or more:")
    rest = 0
    for rss, name, rng in sorted(maps, key=lambda m: -m[0]):
        if rss >= 4096:
            print(f"     {rss / 1024:8.1f} MiB  {name} {rng}")
        else:
            rest += rss
    print(f"     {rest / 1024:8.1f} MiB  in smaller mappings", flush=True)


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    sample = "--maps" in sys.argv[1:]
    stores = ["ours", "hnswlib"]
    for a in sys.argv[1:]:
        if a.startswith("--stores="):
            stores = a.split("=", 1)[1].split(",")
    print(f"load average {os.getloadavg()[0]:.1f}", flush=True)
    rows = os.environ.get("RZ_ANN_PY_ROWS")
    for i, (fam, n, dim) in enumerate(apb.CELLS):
        if args and fam not in args:
            continue
        if rows:
            n = int(rows)
        d = tempfile.mkdtemp(prefix="rz_buildmem")
        try:
            x, q = apb.generate(apb.FAMILIES[fam], n, apb.NQ, dim, apb.SEED + i)
            np.save(os.path.join(d, "x.npy"), x)
            np.save(os.path.join(d, "q.npy"), q)
            del x, q
            peaks = {}
            for name in stores:
                log, maps = run_child(name, d, sample)
                print(f"-- {fam} {n} x {dim}, {name}", flush=True)
                for s, rss, hwm in log:
                    print(f"   {s:<28} VmRSS {rss:>6} MB  VmHWM {hwm:>6} MB", flush=True)
                if maps:
                    print_maps(maps)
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
