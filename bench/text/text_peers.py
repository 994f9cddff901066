"""tantivy and bm25s (PyPI wheels) on the text benchmark's corpus, one thread, top-10.
Args: corpus_path query_path. Files hold one document / query per line. Prints
key=value figures (mean microseconds per query)."""
import importlib.metadata
import os
import sys
import tempfile
import time


def read_lines(path):
    with open(path, encoding="utf-8") as f:
        return f.read().split("\n")[:-1]


def run_tantivy(docs, queries, out):
    import tantivy

    builder = tantivy.SchemaBuilder()
    builder.add_text_field("body", stored=False)
    builder.add_integer_field("id", stored=True, indexed=False)
    schema = builder.build()
    with tempfile.TemporaryDirectory() as d:
        index = tantivy.Index(schema, path=d)
        writer = index.writer(num_threads=1)
        for i, doc in enumerate(docs):
            writer.add_document(tantivy.Document(body=doc, id=i + 1))
        writer.commit()
        writer.wait_merging_threads()
        index.reload()
        searcher = index.searcher()
        parsed = [index.parse_query(q, ["body"]) for q in queries[:10]]
        for p in parsed:  # warm up
            searcher.search(p, 10)
        total = 0.0
        for q in queries:
            t0 = time.perf_counter()
            searcher.search(index.parse_query(q, ["body"]), 10)
            total += time.perf_counter() - t0
        out.append(f"tantivy_query_us={total / len(queries) * 1e6:.1f}")
    out.append(f"tantivy_version={importlib.metadata.version('tantivy')}")


def run_bm25s(docs, queries, out):
    import bm25s

    corpus = bm25s.tokenize(docs, stopwords=None, show_progress=False)
    retriever = bm25s.BM25(k1=1.2, b=0.75)
    retriever.index(corpus, show_progress=False)
    total = 0.0
    for q in queries:
        t0 = time.perf_counter()
        tokens = bm25s.tokenize([q], stopwords=None, show_progress=False)
        retriever.retrieve(tokens, k=10, n_threads=1, show_progress=False)
        total += time.perf_counter() - t0
    out.append(f"bm25s_query_us={total / len(queries) * 1e6:.1f} bm25s_version={bm25s.__version__}")


def main():
    os.environ.setdefault("OMP_NUM_THREADS", "1")
    docs, queries = read_lines(sys.argv[1]), read_lines(sys.argv[2])
    out = []
    for run in (run_tantivy, run_bm25s):
        try:
            run(docs, queries, out)
        except Exception as e:  # a failing peer leaves its figures out
            print(f"peer {run.__name__} failed: {e}", file=sys.stderr)
    print(" ".join(out))


if __name__ == "__main__":
    main()
