"""kuzu (PyPI wheel, one thread) on the OQL benchmark's property graph.
Args: data_dir queries_path reps. data_dir holds nodes.csv and one CSV per edge label
(LABEL.csv with from,to); queries_path holds lines "name<TAB>shape<TAB>cypher". For each
query: one warm-up, then reps timed runs of execute + get_all (process CPU time, all threads; wall time too); the canonical result text
goes to data_dir/NAME.kuzu. Prints key=value figures: NAME_us and NAME_wall_us (medians, microseconds),
kuzu_version, load_s."""
import os
import statistics
import sys
import time


def canonical(shape, rows):
    # Same forms as the C++ side: sorted lines, except "ordered" which keeps row order.
    if shape == "ordered":
        return "".join(f"{r[0]}\n" for r in rows)
    lines = []
    for r in rows:
        if shape == "ids":
            lines.append(f"{r[0]}")
        elif shape == "pairs":
            lines.append(f"{r[0]} {r[1]}")
        elif shape == "groups":
            lines.append(f"{r[0]} {r[1]}")
    lines.sort()
    return "".join(line + "\n" for line in lines)


def main():
    data_dir, queries_path, reps = sys.argv[1], sys.argv[2], int(sys.argv[3])
    import kuzu

    labels = sorted(
        f[:-4] for f in os.listdir(data_dir) if f.endswith(".csv") and f != "nodes.csv"
    )
    t0 = time.perf_counter()
    db = kuzu.Database(os.path.join(data_dir, "kuzu_db"))
    conn = kuzu.Connection(db, num_threads=1)
    conn.execute(
        "CREATE NODE TABLE N(id INT64, name STRING, age INT64, city STRING, score DOUBLE, "
        "type STRING, PRIMARY KEY(id))"
    )
    conn.execute(f"COPY N FROM '{os.path.join(data_dir, 'nodes.csv')}' (header=true)")
    for label in labels:
        conn.execute(f"CREATE REL TABLE {label}(FROM N TO N)")
        conn.execute(f"COPY {label} FROM '{os.path.join(data_dir, label + '.csv')}' (header=true)")
    out = [f"kuzu_version={kuzu.__version__}", f"load_s={time.perf_counter() - t0:.2f}"]
    with open(queries_path, encoding="utf-8") as f:
        queries = [line.rstrip("\n").split("\t") for line in f if line.strip()]
    for name, shape, cypher in queries:
        rows = conn.execute(cypher).get_all()  # warm-up
        times, walls = [], []
        for _ in range(reps):
            t, c = time.perf_counter(), time.process_time()
            rows = conn.execute(cypher).get_all()
            times.append(time.process_time() - c)
            walls.append(time.perf_counter() - t)
        with open(os.path.join(data_dir, name + ".kuzu"), "w", encoding="utf-8") as f:
            f.write(canonical(shape, rows))
        out.append(f"{name}_us={statistics.median(times) * 1e6:.1f}")
        out.append(f"{name}_wall_us={statistics.median(walls) * 1e6:.1f}")
    print(" ".join(out))


if __name__ == "__main__":
    main()
