import random
import threading

import pytest

import ruzorira


@pytest.fixture
def searched_db(tmp_path):
    """3000 nodes (dim 64, payloads {"k": i}, ids i + 1) that another thread keeps
    searching, with the interpreter lock released, until the test ends."""
    d = ruzorira.RuzoriRA(str(tmp_path / "busy.odb"), dim=64)
    rng = random.Random(1)
    d.batch_insert([[rng.random() for _ in range(64)] for _ in range(3000)],
                   [{"k": i} for i in range(3000)])
    queries = [[rng.random() for _ in range(64)] for _ in range(400)]
    stop = threading.Event()

    def searcher():
        while not stop.is_set():
            d.search_batch(queries, top_k=5, min_score=-1.0, expand_depth=2, parallelism=1)

    t = threading.Thread(target=searcher)
    t.start()
    try:
        yield d
    finally:
        stop.set()
        t.join()
