import copy
import math
import os
import pickle
import signal
import struct
import subprocess
import sys
import textwrap

import pytest

import ruzorira

CLOSED = "数据库已关闭 (Database closed)"


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "db.odb")


@pytest.fixture
def db(path):
    d = ruzorira.RuzoriRA(path, dim=2)
    yield d


# ---- value conversion ---------------------------------------------------------------

@pytest.mark.parametrize("value, expected", [
    ({"b": 1, "a": 2}, {"a": 2, "b": 1}),
    ({1: "x", "k": "v"}, {"k": "v"}),
    ([1, True, 1.5, None, "s", (1, 2), float("nan")], [1, True, 1.5, None, "s", None, None]),
    (2 ** 63, float(2 ** 63)),
    (18446744073709551615, float(18446744073709551615)),
    (-5, -5),
    (3.0, 3.0),
    ("\ud800", None),
    (float("inf"), None),
    (10 ** 400, None),
    ({1, 2}, None),
    (b"x", None),
])
def test_payload_conversion(db, value, expected):
    nid = db.insert([1.0, 0.0], {"v": value})
    got = db.get_payload(nid)["v"]
    assert got == expected and type(got) is type(expected)


def test_payload_key_order_sorted(db):
    nid = db.insert([1.0, 0.0], {"b": 1, "a": 2})
    assert list(db.get_payload(nid)) == ["a", "b"]


def test_self_referencing_payload_is_refused_before_writing(db):
    d = {}
    d["self"] = d
    with pytest.raises(ValueError):
        db.insert([1.0, 0.0], d)
    assert len(db) == 0
    deep = [1]
    for _ in range(126):
        deep = [deep]
    db.insert([1.0, 0.0], deep)  # 127 levels are accepted


@pytest.mark.parametrize("mode", ["Normal", " normal", "", "FULL"])
def test_bad_sync_mode(db, mode):
    with pytest.raises(ValueError, match="Unsupported sync_mode"):
        db.set_sync_mode(mode)


@pytest.mark.parametrize("mode", ["full", "normal", "off"])
def test_good_sync_mode(db, mode):
    db.set_sync_mode(mode)


# ---- vectors per element type and the buffer path -----------------------------------

@pytest.mark.parametrize("dtype, vec, expected", [
    ("f32", [0.1, 2], [struct.unpack("f", struct.pack("f", 0.1))[0], 2.0]),
    ("f16", [0.1, 2], [struct.unpack("e", struct.pack("e", 0.1))[0], 2.0]),
    ("u64", [2 ** 64 - 1, 7], [2 ** 64 - 1, 7]),
])
def test_vector_kinds(path, dtype, vec, expected):
    d = ruzorira.RuzoriRA(path, dim=2, dtype=dtype)
    nid = d.insert(vec, None)
    assert d.get(nid).vector == expected


@pytest.mark.parametrize("dtype, vec, exc", [
    ("u64", [1.5, 2.0], TypeError),
    ("u64", [-1, 2], OverflowError),
    ("u64", [2 ** 64, 2], OverflowError),
    ("f32", "ab", TypeError),
    ("f32", 5, TypeError),
    ("f32", ["a", 1.0], TypeError),
    ("f16", [1e5, 1.0], RuntimeError),
    ("f32", [float("nan"), 1.0], RuntimeError),
])
def test_vector_refusals(path, dtype, vec, exc):
    d = ruzorira.RuzoriRA(path, dim=2, dtype=dtype)
    with pytest.raises(exc):
        d.insert(vec, {})
    assert len(d) == 0


@pytest.mark.parametrize("np_dtype", ["float32", "float64", "float16", "int8", "int32",
                                      "int64", "uint16", "uint64"])
@pytest.mark.parametrize("db_dtype", ["f32", "f16"])
def test_numpy_equals_list_bit_for_bit(tmp_path, np_dtype, db_dtype):
    np = pytest.importorskip("numpy")
    rng = np.random.default_rng(7)
    raw = rng.standard_normal(16) * 100
    arr = (np.abs(raw) if np_dtype.startswith("u") else raw).astype(np_dtype)
    d = ruzorira.RuzoriRA(str(tmp_path / "x.odb"), dim=16, dtype=db_dtype)
    a = d.insert(arr, None)
    b = d.insert(list(arr), None)  # numpy scalars through the element path
    c = d.insert(arr.tolist(), None)
    va, vb, vc = d.get(a).vector, d.get(b).vector, d.get(c).vector
    assert np.array_equal(np.array(va).view(np.uint64), np.array(vb).view(np.uint64))
    assert np.array_equal(np.array(va).view(np.uint64), np.array(vc).view(np.uint64))


def test_numpy_u64_and_batch(tmp_path):
    np = pytest.importorskip("numpy")
    d = ruzorira.RuzoriRA(str(tmp_path / "x.odb"), dim=2, dtype="u64")
    nid = d.insert(np.array([2 ** 63 + 1, 3], dtype=np.uint64), None)
    assert d.get(nid).vector == [2 ** 63 + 1, 3]
    with pytest.raises(OverflowError):
        d.insert(np.array([-1, 3], dtype=np.int64), None)
    with pytest.raises(TypeError):
        d.insert(np.array([1.0, 3.0]), None)
    f = ruzorira.RuzoriRA(str(tmp_path / "f.odb"), dim=2)
    ids = f.batch_insert(list(np.eye(2, dtype=np.float32)), [None, None])
    assert [f.get(i).vector for i in ids] == [[1.0, 0.0], [0.0, 1.0]]
    strided = np.arange(8, dtype=np.float64)[::4]
    assert f.get(f.insert(strided, None)).vector == [0.0, 4.0]


def _outcome(call):
    """What a call gave: ("ok", value) or ("raised", type, message)."""
    try:
        return ("ok", call())
    except Exception as e:  # compared, not swallowed
        return ("raised", type(e), str(e))


def _stored_bits(np, d, ids):
    return [np.array(d.get(i).vector).view(np.uint64).tolist() for i in ids]


@pytest.mark.parametrize("np_dtype", ["float32", "float64", "float16", "int64", "uint64",
                                      ">f4", ">i8"])
@pytest.mark.parametrize("db_dtype", ["f32", "f16", "u64"])
@pytest.mark.parametrize("with_ids", [False, True])
def test_numpy_batch_equals_list_of_rows(tmp_path, np_dtype, db_dtype, with_ids):
    # A 2-D array gives what the list of its rows gives: the same vectors bit for bit,
    # or the same error (floats on a u64 store). Big-endian arrays take the element path.
    np = pytest.importorskip("numpy")
    rng = np.random.default_rng(11)
    raw = rng.standard_normal((6, 8)) * 1000
    if np.dtype(np_dtype).kind == "u" or db_dtype == "u64":
        raw = np.abs(raw)
    arr = raw.astype(np_dtype)
    outcomes = []
    for name, vectors in [("array", arr), ("rows", list(arr))]:
        d = ruzorira.RuzoriRA(str(tmp_path / f"{name}.odb"), dim=8, dtype=db_dtype)
        payloads = [{"i": i} for i in range(len(arr))]
        if with_ids:
            ids = list(range(10, 10 + len(arr)))
            got = _outcome(lambda: d.batch_insert_with_ids(ids, vectors, payloads) or ids)
        else:
            got = _outcome(lambda: d.batch_insert(vectors, payloads))
        if got[0] == "ok":
            got = ("ok", got[1], _stored_bits(np, d, got[1]),
                   [d.get_payload(i) for i in got[1]])
        outcomes.append((got, len(d)))
    assert outcomes[0] == outcomes[1]
    floats_on_u64 = db_dtype == "u64" and np.dtype(np_dtype).kind == "f"
    assert outcomes[0][0][0] == ("raised" if floats_on_u64 else "ok")


@pytest.mark.parametrize("db_dtype", ["f32", "u64"])
def test_numpy_batch_signed_and_wide_values(tmp_path, db_dtype):
    np = pytest.importorskip("numpy")
    cases = [np.array([[2 ** 63 + 1, 3], [0, 2 ** 64 - 1]], dtype=np.uint64),
             np.array([[1, -3], [4, 5]], dtype=np.int64),
             np.array([[1, 3], [4, 5]], dtype=np.int8)]
    for k, arr in enumerate(cases):
        got = []
        for name, vectors in [("a", arr), ("r", list(arr)), ("t", arr.tolist())]:
            d = ruzorira.RuzoriRA(str(tmp_path / f"{k}{name}.odb"), dim=2, dtype=db_dtype)
            r = _outcome(lambda: d.batch_insert(vectors, [None, None]))
            got.append(r if r[0] == "raised" else [d.get(i).vector for i in r[1]])
        assert got[0] == got[1], (k, got)
        if got[0][0] != "raised":
            assert got[0] == got[2]


@pytest.mark.parametrize("make", [
    lambda np: np.ones((4, 4), dtype=np.float32)[:, ::2],            # strided columns
    lambda np: np.asfortranarray(np.ones((2, 3), dtype=np.float32)),   # column-major
    lambda np: np.ones(2, dtype=np.float32),                          # 1-D
    lambda np: np.ones((2, 1, 2), dtype=np.float32),                  # 3-D
    lambda np: np.ones((2, 2), dtype=np.float32).tobytes(),           # a buffer, 1-D bytes
])
def test_numpy_batch_refusals(db, make):
    np = pytest.importorskip("numpy")
    vectors = make(np)
    with pytest.raises(TypeError, match=r"^argument 'vectors': '.*' object is not a list$"):
        db.batch_insert(vectors, [None, None])
    with pytest.raises(TypeError, match=r"^argument 'vectors': '.*' object is not a list$"):
        db.batch_insert_with_ids([1, 2], vectors, [None, None])
    assert len(db) == 0


class _Resizes:
    """A payload or element whose conversion shrinks an array in place, without regard
    for the buffer the call holds (numpy frees the old memory)."""

    def __init__(self, holder):
        self.holder = holder

    def __float__(self):
        self.holder[0].resize((1, self.holder[0].shape[1]), refcheck=False)
        return 1.0


@pytest.mark.parametrize("np_dtype, call", [
    ("float32", lambda d, a, r: d.batch_insert(a, [{"x": r}, {}, {}])),   # rows used in place
    ("float64", lambda d, a, r: d.batch_insert(a, [{"x": r}, {}, {}])),   # rows converted
    ("float32", lambda d, a, r: d.batch_insert_with_ids([7, 8, 9], a, [{"x": r}, {}, {}])),
    ("object", lambda d, a, r: d.batch_insert(a, [{}, {}, {}])),          # element of row 0
    ("object", lambda d, a, r: d.search_batch(a, min_score=-1.0)),
])
def test_array_resized_during_a_batch_is_refused(db, np_dtype, call):
    # Reading the later rows would read freed memory: garbage stored, or a crash.
    np = pytest.importorskip("numpy")
    holder = [None]
    r = _Resizes(holder)
    arr = np.array([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]], dtype=np_dtype)
    if np_dtype == "object":
        arr[0, 0] = r
    holder[0] = arr
    with pytest.raises(ValueError, match="^vectors changed while being read$"):
        call(db, arr, r)
    assert len(db) == 0


@pytest.mark.parametrize("emptied, with_ids, numpy_rows", [
    ("vectors", False, False), ("vectors", True, False),
    ("payloads", False, False), ("payloads", True, False),
    ("payloads", False, True), ("payloads", True, True),
])
def test_batch_whose_list_shrinks_midway_inserts_nothing(db, emptied, with_ids, numpy_rows):
    # Cut short, the batch stored only its first node and said nothing of the rest.
    vectors = [[1.0, 0.0], [0.0, 1.0], [1.0, 1.0]]
    if numpy_rows:
        np = pytest.importorskip("numpy")
        vectors = np.array(vectors, dtype=np.float32)
    payloads = [{}, {}, {}]
    payloads[0] = {"x": _Shrinks(vectors if emptied == "vectors" else payloads)}
    with pytest.raises(ValueError, match="must have the same length$"):
        if with_ids:
            db.batch_insert_with_ids([5, 6, 7], vectors, payloads)
        else:
            db.batch_insert(vectors, payloads)
    assert len(db) == 0


def test_numpy_batch_wrong_width_and_length(db):
    np = pytest.importorskip("numpy")
    wide = np.ones((2, 3), dtype=np.float32)
    got = [_outcome(lambda: db.batch_insert(v, [None, None])) for v in (wide, list(wide))]
    assert got[0] == got[1] and got[0][:2] == ("raised", RuntimeError)
    with pytest.raises(ValueError, match="^vectors and payloads must have the same length$"):
        db.batch_insert(np.ones((3, 2), dtype=np.float32), [None, None])
    with pytest.raises(ValueError, match="^ids, vectors and payloads must have the same length$"):
        db.batch_insert_with_ids([1, 2], np.ones((3, 2), dtype=np.float32), [None] * 3)
    assert db.batch_insert(np.ones((0, 2), dtype=np.float32), []) == []
    assert len(db) == 0
    ids = db.batch_insert(memoryview(np.eye(2, dtype=np.float64)), [None, {"k": 1}])
    assert [db.get(i).vector for i in ids] == [[1.0, 0.0], [0.0, 1.0]]


# ---- constructor and argument errors ---------------------------------------------

@pytest.mark.parametrize("kwargs, exc, msg", [
    (dict(dtype="F32"), ValueError, "Unsupported dtype. Use 'f32', 'f16', or 'u64'"),
    (dict(dtype="x", sync_mode="fast"), ValueError, "不支持的同步模式"),
    (dict(memory_limit_mb=17592186044416), OverflowError, "memory_limit_mb 换算字节时溢出"),
    (dict(memory_limit_mb=-1), OverflowError, "memory_limit_mb"),
    (dict(load_text_index=1), TypeError, "load_text_index"),
    (dict(dim=-1), OverflowError, "dim"),
    (dict(dim="2"), TypeError, "dim"),
    (dict(expected_nodes=-1), OverflowError, "expected_nodes"),
    (dict(bogus=1), TypeError, "bogus"),
    (dict(dim=0), RuntimeError, None),
])
def test_constructor_errors(path, kwargs, exc, msg):
    with pytest.raises(exc, match=msg):
        ruzorira.RuzoriRA(path, **kwargs)
    if kwargs.get("dtype") in ("F32", "x"):
        assert not os.path.exists(path)


def test_directory_as_path_is_named(tmp_path):
    (tmp_path / "d").mkdir()
    with pytest.raises(RuntimeError, match=r"\(Database path is a directory\): .*d$"):
        ruzorira.RuzoriRA(str(tmp_path / "d"), dim=2)


def test_fifo_as_path_is_refused_without_waiting(tmp_path):
    # Opened for reading, a FIFO would wait for a writer that never comes.
    fifo = tmp_path / "f"
    os.mkfifo(fifo)
    with pytest.raises(RuntimeError, match=r"\(File too small for header\)"):
        ruzorira.RuzoriRA(str(fifo), dim=2)


def test_constructor_missing_path():
    with pytest.raises(TypeError, match="path"):
        ruzorira.RuzoriRA()


def test_defaults_and_repr(path):
    d = ruzorira.RuzoriRA(path, memory_limit_mb=17592186044415)
    assert len(d) == 0 and d.node_count() == 0 and d.dim() == 1536
    assert repr(d) == "RuzoriRA(dtype=f32, nodes=0, dim=1536)"
    assert d.dtype == "f32"


def test_second_open_same_path_is_refused(db, path):
    with pytest.raises(RuntimeError):
        ruzorira.RuzoriRA(path, dim=2)


@pytest.mark.parametrize("call, exc", [
    (lambda d: d.delete(-1), OverflowError),
    (lambda d: d.delete("1"), TypeError),
    (lambda d: d.delete(12345), RuntimeError),
    (lambda d: d.link(1, 2, label=None), TypeError),
    (lambda d: d.link(1, 2, weight="x"), TypeError),
    (lambda d: d.link(1, 2, label="\ud800"), ValueError),
    (lambda d: ruzorira.RuzoriRA("\ud800", dim=2), ValueError),
    (lambda d: d.link(1, 2, weight=float("nan")), RuntimeError),
    (lambda d: d.update_vector(1, [1.0, 0.0]), TypeError),
    (lambda d: d.insert_with_id(2 ** 64, [1.0, 0.0], None), OverflowError),
    (lambda d: d.get("7"), TypeError),
    (lambda d: d.get_incoming_edges(1, label=3), TypeError),
    (lambda d: "7" in d, TypeError),
    (lambda d: -1 in d, OverflowError),
    (lambda d: d.enable_auto_compaction(0), ValueError),
    (lambda d: d.enable_auto_compaction(-1), OverflowError),
    (lambda d: d.reserve_nodes(0), ValueError),
    (lambda d: d.set_memory_limit(17592186044416), OverflowError),
    (lambda d: d.set_auto_build_zevuza(1), TypeError),
    (lambda d: d.batch_insert((), []), TypeError),
    (lambda d: d.batch_insert([[1.0, 0.0]], []), ValueError),
    (lambda d: d.batch_insert_with_ids([-1], [[1.0, 0.0]], [None]), OverflowError),
    (lambda d: d.batch_insert_with_ids([5, 5], [[1.0, 0.0]] * 2, [None] * 2), RuntimeError),
    (lambda d: d.insert([1.0, 0.0]), TypeError),
    (lambda d: d.insert([1.0, 0.0], None, 3), TypeError),
    (lambda d: copy.copy(d), TypeError),
    (lambda d: copy.deepcopy(d), TypeError),
    (lambda d: pickle.dumps(d), TypeError),
    (lambda d: ruzorira.SearchHit(), TypeError),
])
def test_argument_errors(db, call, exc):
    db.insert([1.0, 0.0], {"n": 1})
    with pytest.raises(exc):
        call(db)
    assert len(db) == 1


def test_reserve_zero_message(db):
    with pytest.raises(ValueError) as e:
        db.reserve_nodes(0)
    assert str(e.value) == "无效输入 (Invalid input): reserve_nodes 的 additional 必须大于 0"


class _Shrinks:
    """A number whose conversion empties a list: the one it sits in, or another of the same call."""

    def __init__(self, box):
        self.box = box

    def __float__(self):
        self.box.clear()
        return 1.0


def _shrinking():
    box = []
    box[:] = [_Shrinks(box), 1.0]
    return box


def _tx_insert(db, v):
    with db.transaction() as tx:
        tx.insert(v, None)


@pytest.mark.parametrize("call, writes", [
    (lambda db, v: db.insert(v, None), True),
    (lambda db, v: db.update_vector(v, 1), True),
    (lambda db, v: db.search(v, top_k=1, min_score=-1.0), False),
    (lambda db, v: db.search_batch([v, [1.0, 0.0]], top_k=1, min_score=-1.0), False),
    (_tx_insert, True),
], ids=["insert", "update_vector", "search", "search_batch", "transaction"])
def test_vector_emptied_while_converted_is_read_as_given(db, call, writes):
    # The values are read from a snapshot: the list the caller passed may change
    # under the conversion, but the call gets the values as they were passed.
    db.insert([0.0, 1.0], None)
    call(db, _shrinking())
    vectors = [db.get(i).vector for i in db.all_node_ids()]
    assert ([1.0, 1.0] in vectors) == writes


def test_failed_reservation_leaves_the_database_usable(db):
    # Large enough that the id and payload maps cannot be allocated here; the
    # store must be as it was after the error.
    db.insert([1.0, 0.0], {"a": 1})
    try:
        db.reserve_nodes(2 ** 29)
    except (MemoryError, RuntimeError, OverflowError):
        pass
    assert db.get(1).payload == {"a": 1}
    assert db.insert([0.0, 1.0], {"b": 2}) == 2
    assert [h.id for h in db.search([1.0, 0.0], top_k=2, min_score=-1.0)] == [1, 2]


# ---- writes, reads, lifecycle --------------------------------------------------------

def test_writes_and_reads(db):
    assert db.insert([1.0, 2.0], None) == 1
    assert db.insert([2.0, 1.0], {"n": 2}) == 2
    assert db.get_payload(1) is None
    db.link(1, 2)
    db.link(1, 2, "x", 0.5)
    e = db.get_edges(1)
    assert [(x.target_id, x.label, x.weight) for x in e] == [(2, "related", 1.0), (2, "x", 0.5)]
    inc = db.get_incoming_edges(2, label="x")
    assert [(x.source_id, x.target_id, x.label) for x in inc] == [(1, 2, "x")]
    v = db.get(1)
    assert v.num_edges == len(v.edges) == 2 and v.edges is not v.edges
    assert v.payload is v.payload
    with pytest.raises(AttributeError):
        v.id = 5
    db.unlink(1, 2, "related")
    assert [x.label for x in db.get_edges(1)] == ["x"]
    db.unlink(1, 2)
    assert db.get_edges(1) == []
    db.patch_payload(2, {"$inc": {"visits": 1}})
    assert db.get_payload(2) == {"n": 2, "visits": 1}
    db.update_payload(2, {"m": 1})
    db.update_vector([0.5, 0.5], 2)
    assert db.get(2).vector == [0.5, 0.5]
    db.delete(2)
    assert db.get(2) is None and 2 not in db and 1 in db
    assert sorted(db.all_node_ids()) == [1]


def test_close_and_reopen(path):
    d = ruzorira.RuzoriRA(path, dim=2)
    with d:
        d.insert([1.0, 0.0], {"a": 1})
    assert len(d) == 1  # still open after the block
    d.close()
    for call in (d.close, d.flush, lambda: d.insert([1.0, 0.0], None),
                 lambda: d.link(1, 1), lambda: d.batch_insert([[1.0, 0.0]], [None])):
        with pytest.raises(RuntimeError, match=r"数据库已关闭 \(Database closed\)"):
            call()
    assert len(d) == 1 and d.dim() == 2 and d.get_payload(1) == {"a": 1}
    del d
    d2 = ruzorira.RuzoriRA(path, dim=2)
    assert d2.get_payload(1) == {"a": 1}


@pytest.mark.parametrize("link_text", ["absolute", "relative", "chain"])
def test_store_opened_through_a_symlink_to_its_main_file(tmp_path, link_text):
    # The side files are named after the file the link names, not after the link: the
    # saved vectors are found, the lock keeps the real name out, and saves keep the link.
    real = tmp_path / "data" / "db.odb"
    d = ruzorira.RuzoriRA(str(real), dim=2)
    d.insert([1.0, 0.0], {"saved": 1})
    d.flush()
    d.insert([0.0, 1.0], {"logged": 1})
    link = tmp_path / "link.odb"
    if link_text == "absolute":
        link.symlink_to(real)
    elif link_text == "relative":
        link.symlink_to(os.path.join("data", "db.odb"))
    else:
        (tmp_path / "hop.odb").symlink_to(real)
        link.symlink_to("hop.odb")
    with pytest.raises(RuntimeError, match="already opened"):
        ruzorira.RuzoriRA(str(link), dim=2)
    d.close()
    via = ruzorira.RuzoriRA(str(link), dim=2)
    assert sorted(map(str, (via.get_payload(i) for i in via.all_node_ids()))) == \
        ["{'logged': 1}", "{'saved': 1}"]
    with pytest.raises(RuntimeError, match="already opened"):
        ruzorira.RuzoriRA(str(real), dim=2)
    via.insert([0.5, 0.5], {"via": 1})
    via.close()
    assert link.is_symlink()
    assert sorted(p.name for p in tmp_path.iterdir()) == \
        sorted(["data", "link.odb"] + (["hop.odb"] if link_text == "chain" else []))
    d = ruzorira.RuzoriRA(str(real), dim=2)
    assert len(d) == 3
    d.close()


@pytest.mark.parametrize("save", ["flush", "compact", "close"])
def test_relative_path_stays_with_the_directory_of_the_open(tmp_path, monkeypatch, save):
    # After a chdir the saves named their files in the new directory (over whatever
    # store lived there, without its lock) and then failed on the log left behind.
    first, later = tmp_path / "first", tmp_path / "later"
    first.mkdir()
    later.mkdir()
    monkeypatch.chdir(first)
    d = ruzorira.RuzoriRA("rel.odb", dim=2)
    d.insert([1.0, 0.0], {"before": 1})
    monkeypatch.chdir(later)
    d.insert([0.0, 1.0], {"after": 1})
    getattr(d, save)()
    assert list(later.iterdir()) == []
    if save != "close":
        d.close()
    d = ruzorira.RuzoriRA(str(first / "rel.odb"), dim=2)
    assert len(d) == 2
    d.close()


def test_symlink_loop_is_refused(tmp_path):
    (tmp_path / "a.odb").symlink_to("b.odb")
    (tmp_path / "b.odb").symlink_to("a.odb")
    with pytest.raises(RuntimeError, match="I/O"):
        ruzorira.RuzoriRA(str(tmp_path / "a.odb"), dim=2)


@pytest.mark.parametrize("created, reopened", [("f32", "u64"), ("f32", "f16"), ("u64", "f32"),
                                               ("f16", "f32")])
def test_unsaved_store_refuses_another_dtype_and_keeps_its_log(path, created, reopened):
    # Never saved: the store lives in its log alone, which another element type would
    # read only up to its first record and cut back there.
    vec = [1, 0] if created == "u64" else [1.0, 0.0]
    d = ruzorira.RuzoriRA(path, dim=2, dtype=created)
    d.insert(vec, {"a": 1})
    del d
    assert not os.path.exists(path)
    with pytest.raises(RuntimeError, match=r"元素类型不匹配 \(Element type mismatch\): 数据库为 "
                       + created + "，打开时为 " + reopened):
        ruzorira.RuzoriRA(path, dim=2, dtype=reopened)
    d = ruzorira.RuzoriRA(path, dim=2, dtype=created)
    assert d.get(1).vector == vec and d.get_payload(1) == {"a": 1}


@pytest.mark.parametrize("saved", [False, True])
@pytest.mark.parametrize("created, reopened", [("f32", "u64"), ("f32", "f16"), ("u64", "f32"),
                                               ("u64", "f16"), ("f16", "f32"), ("f16", "u64")])
def test_store_without_type_record_refuses_another_dtype(path, created, reopened, saved):
    # Stores from before the element type was recorded: the vector file's length and
    # the log's vector records tell the type, so neither is misread or cut back.
    vec = [1, 2**64 - 1] if created == "u64" else [1.5, -0.25]
    d = ruzorira.RuzoriRA(path, dim=2, dtype=created)
    d.insert(vec, {"a": 1})
    if saved:
        d.flush()
    d.update_vector(vec[::-1], 1)
    del d
    os.remove(path + ".dtype")
    files = {f: open(os.path.join(os.path.dirname(path), f), "rb").read()
             for f in sorted(os.listdir(os.path.dirname(path))) if not f.endswith(".lock")}
    with pytest.raises(RuntimeError, match=r"元素类型不匹配 \(Element type mismatch\): 数据库为 "
                       + created + "，打开时为 " + reopened):
        ruzorira.RuzoriRA(path, dim=2, dtype=reopened)
    assert {f: open(os.path.join(os.path.dirname(path), f), "rb").read() for f in files} == files
    d = ruzorira.RuzoriRA(path, dim=2, dtype=created)
    assert d.get(1).vector == vec[::-1] and d.get_payload(1) == {"a": 1}


@pytest.mark.parametrize("created, reopened", [(2, 3), (3, 2)])
def test_unsaved_store_refuses_another_dim_and_keeps_its_log(path, created, reopened):
    # Never saved: opened with another dimension, replay would pass over every insert
    # and the close would save an empty store over the log.
    d = ruzorira.RuzoriRA(path, dim=created)
    d.insert([1.0] * created, {"a": 1})
    del d
    with open(path + ".wal", "rb") as f:
        log = f.read()
    with pytest.raises(RuntimeError, match=r"\(Vector dimension mismatch\): 期望 "
                       + str(reopened) + "，实际 " + str(created)):
        ruzorira.RuzoriRA(path, dim=reopened)
    with open(path + ".wal", "rb") as f:
        assert f.read() == log
    d = ruzorira.RuzoriRA(path, dim=created)
    assert d.get(1).vector == [1.0] * created and d.get_payload(1) == {"a": 1}

def test_reading_session_keeps_the_data_files(path):
    d = ruzorira.RuzoriRA(path, dim=2)
    d.insert([1.0, 0.0], {"a": 1})
    d.insert([0.0, 1.0], {"b": 2})
    d.link(1, 2, "x")
    d.close()
    del d
    kept = [path, path + ".vec"]

    def state(f):
        st = os.stat(f)
        with open(f, "rb") as fh:
            return fh.read(), st.st_ino, st.st_mtime_ns
    before = [state(f) for f in kept]
    d = ruzorira.RuzoriRA(path, dim=2)
    assert [h.id for h in d.search_exact([1.0, 0.0], 2)] == [1, 2]
    assert d.get_payload(2) == {"b": 2}
    d.close()
    assert [state(f) for f in kept] == before


def test_exit_after_close_raises(db):
    with pytest.raises(RuntimeError, match="Database closed"):
        with db:
            db.close()


# ---- transactions -------------------------------------------------------------------

def test_transaction_context_and_states(db):
    with db.transaction() as tx:
        tx.insert([1.0, 0.0], {"name": "Alice"})
        tx.insert([0.0, 1.0], None)
        tx.link(1, 2, "knows")
        assert tx.pending_count() == 3
    assert len(db) == 2 and db.get_edges(1)[0].label == "knows"
    assert repr(tx) == "Transaction(pending=0, finished=true)"
    with pytest.raises(RuntimeError, match="不能重复提交"):
        tx.commit()
    with pytest.raises(RuntimeError, match="不能重复回滚"):
        tx.rollback()
    with pytest.raises(RuntimeError, match="不能继续添加操作"):
        tx.insert([1.0, 0.0], None)
    with pytest.raises(TypeError):
        tx.delete("x")
    with pytest.raises(KeyError):
        with db.transaction() as t2:
            t2.insert([1.0, 0.0], None)
            raise KeyError("x")
    assert len(db) == 2
    t3 = db.transaction()
    t3.link(1, 99)
    with pytest.raises(RuntimeError, match=r"节点不存在 \(Node not found\): 99"):
        t3.commit()
    assert t3.pending_count() == 0
    assert db.transaction().commit() == []
    with pytest.raises(TypeError):
        copy.copy(db.transaction())


@pytest.mark.parametrize("dtype", ["f32", "u64"])
@pytest.mark.parametrize("finished", [False, True])
@pytest.mark.parametrize("method, args, exc", [
    ("insert", ("ab", None), TypeError),
    ("insert", (5, None), TypeError),
    ("insert", ([1, "x"], None), TypeError),
    ("insert_with_id", (3, [1, None], None), TypeError),
    ("insert_with_id", (-1, [1, 0], None), OverflowError),
    ("update_vector", (1, "ab"), TypeError),
    ("update_vector", (1, [object(), 0]), TypeError),
    ("link", (1, 2, "x", "w"), TypeError),
    ("unlink", (1, 2, 5), TypeError),
    ("delete", (-1,), OverflowError),
])
def test_transaction_argument_errors_before_the_finished_check(path, dtype, finished, method,
                                                               args, exc):
    # A wrongly typed argument is refused as such, open transaction or finished one.
    d = ruzorira.RuzoriRA(path, dim=2, dtype=dtype)
    tx = d.transaction()
    if finished:
        tx.rollback()
    with pytest.raises(exc):
        getattr(tx, method)(*args)
    assert tx.pending_count() == 0


def test_transaction_u64_exact_and_casts(path):
    d = ruzorira.RuzoriRA(path, dim=3, dtype="u64")
    tx = d.transaction()
    tx.insert([2 ** 64 - 1, 2 ** 53 + 1, -4], None)
    tx.insert([3.7, -1.0, 1e30], None)
    a, b = tx.commit()
    assert d.get(a).vector == [2 ** 64 - 1, 2 ** 53 + 1, 0]
    assert d.get(b).vector == [3, 0, 2 ** 64 - 1]
    with pytest.raises(TypeError):
        d.batch_insert([[1.5, 2.0, 3.0]], [None])


def test_commit_borrow_failure_keeps_transaction_open(db):
    class Sneaky(float):
        def __float__(self):
            # runs while insert holds the exclusive borrow
            with pytest.raises(RuntimeError, match="Already borrowed"):
                tx.commit()
            with pytest.raises(RuntimeError, match="Already mutably borrowed"):
                db.transaction()
            return 1.0
    tx = db.transaction()
    tx.insert([1.0, 0.0], None)
    db.insert([Sneaky(1.0), 0.0], None)
    assert tx.pending_count() == 1
    assert tx.commit() == [2]


def test_batch_insert_atomic(db):
    with pytest.raises(TypeError):
        db.batch_insert([[1.0, 0.0], "ab"], [None, None])
    assert len(db) == 0
    assert db.batch_insert([], []) == []
    assert db.batch_insert_with_ids([], [], []) is None
    assert db.batch_insert([[1.0, 0.0], [0.0, 1.0]], [{"i": 0}, {"i": 1}]) == [1, 2]


# ---- crash safety -------------------------------------------------------------------

CHILD = textwrap.dedent("""
    import sys, ruzorira
    db = ruzorira.RuzoriRA(sys.argv[1], dim=4, sync_mode=sys.argv[2])
    i = 0
    while True:
        nid = db.insert([1.0, float(i), 0.0, 1.0], {"i": i})
        print(nid, flush=True)
        i += 1
        if i % 50 == 0:
            db.batch_insert([[1.0, 0.0, 0.0, 1.0]] * 3, [{"b": i}] * 3)
            print("batch", i, flush=True)
""")


@pytest.mark.parametrize("mode", ["full", "normal"])
@pytest.mark.parametrize("kill_after", [1, 37, 180])
def test_sigkill_keeps_acknowledged_inserts(tmp_path, mode, kill_after):
    path = str(tmp_path / "k.odb")
    p = subprocess.Popen([sys.executable, "-c", CHILD, path, mode], stdout=subprocess.PIPE,
                         text=True)
    acked = []
    batches = 0
    while len(acked) < kill_after:
        line = p.stdout.readline()
        if not line:
            break
        if line.startswith("batch"):
            batches += 1
        else:
            acked.append(int(line))
    p.send_signal(signal.SIGKILL)
    p.wait()
    d = ruzorira.RuzoriRA(path, dim=4, sync_mode=mode)
    for nid in acked:
        assert d.get_payload(nid) is not None, nid
    assert len(d) >= len(acked) + 3 * batches


def _vectors_of(path):
    d = ruzorira.RuzoriRA(path, dim=4)
    try:
        return {i: d.get(i).vector for i in d.all_node_ids()}
    finally:
        d.close()


@pytest.mark.parametrize("log_holds_changes", [False, True])
def test_vector_file_from_another_save(tmp_path, log_holds_changes):
    # Same-sized vector files pass the flush marker; the main file's signatures tell
    # whether the vectors are its own, once the log has rewritten the ones it holds.
    path = str(tmp_path / "v.odb")
    d = ruzorira.RuzoriRA(path, dim=4)
    ids = [d.insert([float(i), 1.0, -float(i % 3), 0.5], {"i": i}) for i in range(40)]
    d.flush()
    d.close()
    saved = {f: open(os.path.join(tmp_path, f), "rb").read() for f in os.listdir(tmp_path)}
    d = ruzorira.RuzoriRA(path, dim=4)
    for i in ids[::3]:
        d.update_vector([-1.0, float(i), 2.0, 0.0], i)
    del d  # unsaved: the changes live in the log
    wal = open(path + ".wal", "rb").read()
    d = ruzorira.RuzoriRA(path, dim=4)
    d.flush()
    d.close()
    want = _vectors_of(path)
    if log_holds_changes:
        # A save cut short after the vector file: old main file and marker, new
        # vectors, and the log that made them.
        for f in ("v.odb", "v.odb.flush_ok"):
            with open(os.path.join(tmp_path, f), "wb") as g:
                g.write(saved[f])
        with open(path + ".wal", "wb") as g:
            g.write(wal)
        assert _vectors_of(path) == want
    else:
        with open(path + ".vec", "wb") as g:
            g.write(saved["v.odb.vec"])
        before = {f: open(os.path.join(tmp_path, f), "rb").read() for f in os.listdir(tmp_path)}
        with pytest.raises(RuntimeError, match=r"Vectors do not match the signatures saved in the main data file"):
            ruzorira.RuzoriRA(path, dim=4)
        after = {f: open(os.path.join(tmp_path, f), "rb").read() for f in os.listdir(tmp_path)}
        assert {f: b for f, b in after.items() if f != "v.odb.lock"} == \
            {f: b for f, b in before.items() if f != "v.odb.lock"}


def test_header_pointing_at_an_inline_vector_block_elsewhere(tmp_path):
    # A damaged vector offset makes the main file read as one with inline vectors,
    # taken from the bytes behind the payloads; their saved signatures give it away.
    path = str(tmp_path / "r.odb")
    d = ruzorira.RuzoriRA(path, dim=4)
    for i in range(20):
        d.insert([float(i), 1.0, 0.5, -1.0], {"i": i})
    d.close()
    with open(path, "r+b") as f:
        head = f.read(58)
        edge_offset = struct.unpack_from("<Q", head, 42)[0]
        f.seek(34)
        f.write(struct.pack("<Q", edge_offset))
    with pytest.raises(RuntimeError, match=r"Vectors do not match the signatures saved in the main data file"):
        ruzorira.RuzoriRA(path, dim=4)


def test_side_file_metadata_of_the_first_layout(tmp_path):
    # Stores saved before the index metadata files carried the main file's CRC have
    # them at 28 (text) and 48 (ZeVUza) bytes, version 1: the text index, kept nowhere
    # else, still loads; the ZeVUza index is stale, set aside and built again.
    np = pytest.importorskip("numpy")
    path = str(tmp_path / "old.odb")
    rng = np.random.default_rng(3)
    rows = rng.standard_normal((10000, 2)).astype(np.float32)
    rows[:, 0] = np.abs(rows[:, 0]) + 0.1  # every row faces +x
    d = ruzorira.RuzoriRA(path, dim=2)
    ids = d.batch_insert(rows, [{"i": i} for i in range(10000)])
    far = d.insert([-1.0, 0.0], {"far": True})
    d.index_text(far, "zyzzyva")
    d.build_text_index()
    d.search([1.0, 0.0], top_k=1)  # 10,001 nodes: the first search builds the index
    d.close()
    for suffix, size in ((".text.meta", 28), (".zevuza.meta", 48)):
        with open(path + suffix, "rb") as f:
            meta = bytearray(f.read()[:size])
        meta[4:8] = struct.pack("<I", 1)
        with open(path + suffix, "wb") as f:
            f.write(meta)
    d = ruzorira.RuzoriRA(path, dim=2, load_text_index=True)
    assert not os.path.exists(path + ".zevuza") and not os.path.exists(path + ".zevuza.meta")
    hits = d.search_hybrid([1.0, 0.0], "zyzzyva", top_k=10, min_score=-2.0)
    assert far in [h.id for h in hits]  # by its text alone: its vector faces away
    assert len(d) == 10001
    for k in (0, 4321, 9999):
        assert d.get(ids[k]).vector == rows[k].tolist()
        assert d.get_payload(ids[k]) == {"i": k}
    d.search([1.0, 0.0], top_k=1)  # builds the index again
    d.close()
    # Saved again in the current layout.
    assert os.path.getsize(path + ".text.meta") == 32
    assert os.path.getsize(path + ".zevuza.meta") == 52


def test_stub_ships_beside_the_module():
    stub = os.path.join(os.path.dirname(ruzorira.__file__), "ruzorira.pyi")
    assert os.path.exists(stub)
    text = open(stub, encoding="utf-8").read()
    for name in ("RuzoriRA", "SearchHit", "NodeView", "Transaction", "init_logger"):
        assert f" {name}" in text


def test_quickstart_runs():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    r = subprocess.run([sys.executable, os.path.join(root, "examples", "demo.py")],
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    assert "reopened RuzoriRA(dtype=f32, nodes=5001, dim=64)" in r.stdout


def test_ann_demo_runs_at_the_defaults():
    # The demo's second part on the smallest set that builds the index; it fails by
    # itself when the approximate recall falls below 0.9.
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    r = subprocess.run([sys.executable, os.path.join(root, "examples", "ann_demo.py")],
                       capture_output=True, text=True, timeout=600,
                       env=dict(os.environ, RZ_DEMO_N="10000"))
    assert r.returncode == 0, r.stdout + r.stderr
    assert "first search (builds the index)" in r.stdout
    assert "search_exact (every vector scored)" in r.stdout


def test_module_lists_its_classes():
    names = sorted(n for n in dir(ruzorira) if not n.startswith("_"))
    assert names == ["Edge", "HookContext", "IncomingEdge", "NodeView", "QueryRow",
                     "ReachabilityResult", "ReachabilityStep", "RuzoriRA", "SearchHit",
                     "Transaction", "init_logger"]


@pytest.mark.parametrize("cls", ["SearchHit", "Edge", "IncomingEdge", "NodeView", "QueryRow",
                                 "HookContext", "ReachabilityResult", "ReachabilityStep",
                                 "Transaction"])
def test_result_classes_have_no_constructor(cls):
    with pytest.raises(TypeError, match=f"No constructor defined for {cls}"):
        getattr(ruzorira, cls)()


def test_reinit_is_refused(db, tmp_path):
    with pytest.raises(TypeError):
        db.__init__(str(tmp_path / "other.odb"), dim=2)
    assert not os.path.exists(str(tmp_path / "other.odb"))


_FORK_CHILD_ACTIONS = {
    "close": "db.close()",
    "insert": "db.insert([0.0, 1.0], {'child': 1})",
    "update": "db.update_payload(1, {'child': 1})",
    "transaction": "t = db.transaction(); t.insert([0.0, 1.0], {'child': 1}); t.commit()",
    "oql_mut": "db.oql_mut('CREATE (a {child: 1})')",
    "flush": "db.flush()",
    "compact": "db.compact()",
    "exit": "sys.exit(0)",
}


@pytest.mark.parametrize("action", sorted(_FORK_CHILD_ACTIONS))
def test_forked_child_leaves_the_store_to_its_owner(tmp_path, action):
    # A child forked after the open shares the store's files: its writes are refused,
    # and its close (or exit) neither saves its stale copy over the owner's files nor
    # clears the owner's log. The owner's write made meanwhile must survive its crash.
    path = str(tmp_path / "f.odb")
    script = textwrap.dedent(f"""
        import os, sys, ruzorira
        db = ruzorira.RuzoriRA({path!r}, dim=2)
        db.insert([1.0, 0.0], {{"before": 1}})
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.read(r, 1)
            try:
                {_FORK_CHILD_ACTIONS[action]}
                print("ok", flush=True)
            except RuntimeError as e:
                print("refused", "fork" in str(e), flush=True)
            os._exit(0)
        db.insert([0.5, 0.5], {{"after": 1}})
        os.write(w, b"x")
        os.waitpid(pid, 0)
        os._exit(0)
    """)
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 0, r.stderr[-500:]
    expected = {"close": "ok", "exit": ""}.get(action, "refused True")
    assert r.stdout.strip() == expected
    db = ruzorira.RuzoriRA(path, dim=2)
    assert sorted(map(str, (db.get_payload(i) for i in db.all_node_ids()))) == \
        ["{'after': 1}", "{'before': 1}"]
    db.close()


@pytest.mark.parametrize("owner_ends", ["close", "crash"])
def test_forked_child_does_not_keep_the_store_locked(tmp_path, owner_ends):
    # A child forked after the open (a multiprocessing worker) outlives the owner's
    # close or crash: the store must open again at once, not stay locked while the
    # child lives; the owner's acknowledged write is there.
    path = str(tmp_path / "f.odb")
    end = "db.close()" if owner_ends == "close" else "os.kill(os.getpid(), signal.SIGKILL)"
    script = textwrap.dedent(f"""
        import os, signal, sys, ruzorira
        db = ruzorira.RuzoriRA({path!r}, dim=2)
        db.insert([1.0, 0.0], {{"owner": 1}})
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            # Running here means the fork handlers have run: until then the child's
            # copy of the lock descriptor still holds the lock.
            os.write(w, b"x")
            sys.stdin.read()  # until the test closes the pipe
            os._exit(0)
        os.read(r, 1)
        print(pid, flush=True)
        {end}
        os._exit(0)
    """)
    owner = subprocess.Popen([sys.executable, "-c", script], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    child = int(owner.stdout.readline())
    owner.wait(timeout=60)
    try:
        os.kill(child, 0)  # still alive, holding whatever it inherited
        db = ruzorira.RuzoriRA(path, dim=2)
        assert [db.get_payload(i) for i in db.all_node_ids()] == [{"owner": 1}]
        db.close()
    finally:
        owner.stdin.close()


@pytest.mark.parametrize("child_does", ["exit", "close", "disable", "drop"])
def test_forked_child_ends_cleanly_beside_the_compaction_thread(tmp_path, child_does):
    # The child has a copy of the thread's handle but not the thread: stopping it there
    # (at close, disable or the object's end at exit) must neither wait for nor free
    # the parent's thread. It was joined, and the child died at exit (SIGSEGV) once
    # the data-parallel pool had run.
    path = str(tmp_path / "c.odb")
    action = {"exit": "pass", "close": "db.close()", "disable": "db.disable_auto_compaction()",
              "drop": "del db"}[child_does]
    script = textwrap.dedent(f"""
        import os, sys, ruzorira
        db = ruzorira.RuzoriRA({path!r}, dim=2)
        db.batch_insert([[1.0, float(i)] for i in range(200)], [{{"i": i}} for i in range(200)])
        db.flush()
        db.search_exact([1.0, 0.0], top_k=3)
        db.enable_auto_compaction(3600)
        pid = os.fork()
        if pid == 0:
            {action}
            sys.exit(0)
        _, status = os.waitpid(pid, 0)
        db.insert([0.5, 0.5], {{"after": 1}})
        db.close()
        print(status, flush=True)
    """)
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 0, r.stderr[-500:]
    assert r.stdout.strip() == "0"
    db = ruzorira.RuzoriRA(path, dim=2)
    assert len(db) == 201
    db.close()


def test_forked_child_is_refused_a_store_held_by_the_compaction_thread(tmp_path):
    # The compaction thread holds the store's write lock across its save; a child forked
    # then has a copy of the lock that nobody releases. Its reads and writes must fail
    # with a clear error, not wait for ever. The save is stopped at a chosen point: its
    # temporary main file is a FIFO without a reader, so the thread waits in open(),
    # lock held, until the test opens the other end.
    path = str(tmp_path / "h.odb")
    script = textwrap.dedent(f"""
        import glob, os, signal, time, ruzorira
        path = {path!r}
        db = ruzorira.RuzoriRA(path, dim=2)
        db.batch_insert([[1.0, float(i)] for i in range(30)], [{{"i": i}} for i in range(30)])
        os.mkfifo(path + ".tmp")
        db.enable_auto_compaction(1)

        def waiting_in_fifo_open():
            for f in glob.glob("/proc/self/task/*/wchan"):
                try:
                    if open(f).read() == "wait_for_partner":
                        return True
                except OSError:
                    pass
            return False

        deadline = time.monotonic() + 60
        while not waiting_in_fifo_open():
            assert time.monotonic() < deadline
            time.sleep(0.01)
        pid = os.fork()
        if pid == 0:
            signal.alarm(20)  # a hang ends the child with SIGALRM
            for call in (len, lambda d: d.get_payload(1), lambda d: d.insert([0.0, 1.0], None),
                         lambda d: d.search([1.0, 0.0], top_k=1)):
                try:
                    call(db)
                    print("served", flush=True)
                except RuntimeError as e:
                    print("refused", "fork" in str(e), flush=True)
            os._exit(0)
        _, status = os.waitpid(pid, 0)
        os.close(os.open(path + ".tmp", os.O_RDONLY | os.O_NONBLOCK))  # the save goes on
        db.disable_auto_compaction()
        db.close()
        print(status, flush=True)
    """)
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stderr[-500:]
    assert r.stdout.split("\n")[:-1] == ["refused True"] * 4 + ["0"]
    db = ruzorira.RuzoriRA(path, dim=2)
    assert len(db) == 30
    db.close()
