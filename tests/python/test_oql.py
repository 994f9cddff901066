import json

import pytest

import ruzorira

PARSE_ERROR = "查询解析错误 (Query parse error): "
EXEC_ERROR = "查询执行错误 (Query execution error): "
CLOSED = "数据库已关闭 (Database closed)"


@pytest.fixture
def g(tmp_path):
    # 1 Alice -knows-> 2 Bob (17), 1 -knows-> 3 Carol (25), 1 -likes-> 3,
    # 4 (null payload) -knows-> 1, 4 -knows-> 4 (self-loop)
    d = ruzorira.RuzoriRA(str(tmp_path / "g.odb"), dim=2)
    d.batch_insert([[1.0, 0.0]] * 4, [{"name": "Alice", "age": 30}, {"name": "Bob", "age": 17},
                                      {"name": "Carol", "age": 25}, None])
    for s, t, label in [(1, 2, "knows"), (1, 3, "knows"), (1, 3, "likes"), (4, 1, "knows"),
                        (4, 4, "knows")]:
        d.link(s, t, label)
    return d


@pytest.fixture
def empty(tmp_path):
    return ruzorira.RuzoriRA(str(tmp_path / "e.odb"), dim=2)


def rows(db, q):
    return [r.row for r in db.oql(q)]


def names(db):
    return sorted((db.get_payload(i) or {}).get("name", "") for i in db.all_node_ids())


# ---- oql -------------------------------------------------------------------------------

def test_no_match_gives_empty_list(g):
    assert g.oql("MATCH (a {name: 'Nobody'}) RETURN a") == []
    assert g.oql("FIND {name: 'Nobody'} RETURN *") == []


def test_match_rows_hold_three_key_records(g):
    got = g.oql("MATCH (a)-[:knows]->(b) WHERE b.age > 18 RETURN b")
    assert all(isinstance(r, ruzorira.QueryRow) for r in got)
    # Alice -> Carol; the self-loop and Bob (17) fail the WHERE, 4 -> Alice passes
    assert sorted(r.row["b"]["id"] for r in got) == [1, 3]
    for r in got:
        assert list(r.row) == ["b"]
        assert list(r.row["b"]) == ["id", "payload", "num_edges"]
    carol = next(r.row["b"] for r in got if r.row["b"]["id"] == 3)
    assert carol == {"id": 3, "payload": {"name": "Carol", "age": 25}, "num_edges": 0}
    alice = next(r.row["b"] for r in got if r.row["b"]["id"] == 1)
    assert alice["num_edges"] == 3


def test_explain_gives_one_plan_row(g):
    got = g.oql("EXPLAIN MATCH (a)-[:knows]->(b) RETURN b")
    assert len(got) == 1
    assert list(got[0].row) == ["plan"]
    plan = got[0].row["plan"]
    assert (plan["id"], plan["num_edges"]) == (0, 0)
    assert isinstance(plan["payload"], dict) and plan["payload"]


def test_null_payload_and_outgoing_edge_count(g):
    (r,) = rows(g, "MATCH (a {id: 4}) RETURN a")
    # 4 -> 1 and 4 -> 4; the self-loop counts once, the incoming side not at all
    assert r["a"] == {"id": 4, "payload": None, "num_edges": 2}


def test_columns_of_computed_values(g):
    (r,) = rows(g, "MATCH (a)-[:knows]->(b) RETURN COUNT(b) AS n")
    assert r == {"n": {"id": 0, "payload": {"n": 4}, "num_edges": 0}}


@pytest.mark.parametrize("q,hub_edges", [
    ("MATCH (a)-[:in]->(h) RETURN a, h", 300),
    ("MATCH (a)-[:in]->(h) RETURN *", 300),
    ("MATCH (a)-[:in]->(h) RETURN a, h.k", 0),  # h is pruned: no edges
])
def test_hub_in_every_row(empty, q, hub_edges):
    # Hub 1 with 300 outgoing edges, reached from 200 nodes: each row counts the hub's
    # edges without carrying a copy of them.
    n = 501
    empty.batch_insert([[1.0, 0.0]] * n, [{"k": i} for i in range(n)])
    for t in range(2, 302):
        empty.link(1, t, "out")
    for s in range(302, 502):
        empty.link(s, 1, "in")
    got = rows(empty, q)
    assert len(got) == 200
    assert all(r["h"]["id"] == 1 and r["h"]["num_edges"] == hub_edges for r in got)
    assert all(r["h"]["payload"] == {"k": 0} for r in got)
    assert sorted(r["a"]["id"] for r in got) == list(range(302, 502))
    assert all(r["a"]["num_edges"] == 1 for r in got)


def test_limit_and_offset_both_apply(g):
    q = "MATCH (a) RETURN a ORDER BY a.name LIMIT 2 OFFSET 1"
    assert [r["a"]["id"] for r in rows(g, q)] == [2, 3]
    for q in ["MATCH (a) RETURN a OFFSET 1 LIMIT 2", "MATCH (a) RETURN a SKIP 1 LIMIT 2"]:
        with pytest.raises(RuntimeError) as e:
            g.oql(q)
        assert str(e.value).startswith(PARSE_ERROR + "Clause out of order or repeated")


@pytest.mark.parametrize("q", [
    'CREATE (a {name: "X"})',
    "MATCH (a) SET a.x == 1",
    "MATCH (a) DELETE a",
    "MATCH (a)",
    "",
])
def test_oql_refuses_write_statements_and_bad_text(g, q):
    with pytest.raises(RuntimeError) as e:
        g.oql(q)
    assert str(e.value).startswith(PARSE_ERROR)
    assert len(g) == 4 and g.get_payload(1) == {"name": "Alice", "age": 30}


@pytest.mark.parametrize("run", [
    lambda db, w: db.oql(f"MATCH (n) WHERE {w} RETURN n"),
    lambda db, w: db.oql_mut(f"MATCH (n) WHERE {w} SET n.seen == 1"),
], ids=["oql", "oql_mut"])
def test_where_of_a_very_long_and_chain(g, run):
    # The chain is as long as the text: the planner gathers what its conditions need
    # without recursion, and the step budget then ends the query.
    with pytest.raises(RuntimeError) as e:
        run(g, " AND ".join(['n.name == "Bob"'] * 300000))
    assert str(e.value) == EXEC_ERROR + "Query exceeded budget of 100000 steps"
    assert len(g) == 4 and g.get_payload(2) == {"name": "Bob", "age": 17}


def test_find_with_empty_filter_is_refused(g):
    with pytest.raises(RuntimeError, match="文档过滤不能为空"):
        g.oql("FIND {} RETURN *")


def test_execution_error_text(tmp_path):
    # a dense graph and a long variable-length pattern run out of the step budget
    d = ruzorira.RuzoriRA(str(tmp_path / "s.odb"), dim=1)
    n = 12
    d.batch_insert([[1.0]] * n, [{}] * n)
    for s in range(1, n + 1):
        for t in range(1, n + 1):
            if s != t:
                d.link(s, t, "e")
    with pytest.raises(RuntimeError) as e:
        d.oql("MATCH (a)-[*1..12]->(b) WHERE b.x == 1 RETURN b")
    assert str(e.value).startswith(EXEC_ERROR)


def test_scan_columns_count_in_the_memory_estimate(tmp_path):
    # A scan keeps a column of every field it compares (the name and 16 bytes a node)
    # until the next write, and the estimate counts it while it is kept.
    def store(name):
        d = ruzorira.RuzoriRA(str(tmp_path / name), dim=1)
        ids = d.batch_insert([[1.0]] * 100, [{"name": f"n{i}", "age": i} for i in range(100)])
        # A payload is parsed on its first read, which the estimate counts too: read
        # them all first, so that only the columns move it below.
        for i in ids:
            d.get_payload(i)
        return d
    d, same = store("a.odb"), store("b.odb")
    base = d.estimated_memory()
    assert len(d.oql("MATCH (a {name: 'n7'}) RETURN a")) == 1
    assert d.estimated_memory() == base + 4 + 16 * 100
    assert len(d.oql("MATCH (a) WHERE a.age > 97 RETURN a")) == 2
    assert d.estimated_memory() == base + 4 + 3 + 2 * 16 * 100
    for db in (d, same):
        db.insert([1.0], {"name": "new"})
    assert d.estimated_memory() == same.estimated_memory()


@pytest.mark.parametrize("method", ["oql", "oql_mut"])
def test_query_argument(g, method):
    f = getattr(g, method)
    with pytest.raises(TypeError, match="query"):
        f(1)
    with pytest.raises(TypeError, match="query"):
        f(query=b"MATCH (a) RETURN a")
    with pytest.raises(TypeError):
        f()
    with pytest.raises(TypeError):
        f("MATCH (a) RETURN a", extra=1)
    assert f(query="MATCH (a {id: 1}) RETURN a") is not None


def test_docstrings(g):
    oql_doc = ruzorira.RuzoriRA.oql.__doc__
    mut_doc = ruzorira.RuzoriRA.oql_mut.__doc__
    assert "执行 OQL (Orvane Query Language) 统一查询\n\n" \
           "支持三种入口：MATCH (图遍历) / FIND (文档过滤) / SEARCH (向量检索)\n\n示例：\n```python\n" \
           "# 图遍历\n" in oql_doc
    assert oql_doc.endswith(
        "    node = row.row[\"b\"]   # {\"id\": ..., \"payload\": {...}}\n\n# 文档过滤\n"
        "rows = db.oql('FIND {type: \"event\", heat: {$gte: 0.7}} RETURN *')\n```")
    assert "执行 OQL 写操作（CREATE / SET / DELETE / DETACH DELETE）\n\n" \
           "返回 dict: {\"affected\": int, \"created_ids\": list[int]}\n\n示例：\n```python\n" \
           "result = db.oql_mut('CREATE (a {name: \"Alice\", age: 30})')\n" in mut_doc
    assert mut_doc.endswith("db.oql_mut('MATCH (a {name: \"Alice\"}) DELETE a')\n```")


def test_closed_database(g):
    g.close()
    for f in (g.oql, g.oql_mut):
        with pytest.raises(RuntimeError) as e:
            f("MATCH (a) RETURN a")
        assert str(e.value) == CLOSED


# ---- oql_mut ---------------------------------------------------------------------------

def test_create_on_empty_database(empty):
    r = empty.oql_mut('CREATE (a {name: "Alice", age: 30})')
    assert r == {"affected": 1, "created_ids": [1]}
    assert list(r) == ["affected", "created_ids"]
    node = empty.get(1)
    assert node.payload == {"name": "Alice", "age": 30}
    assert node.vector == [0.0, 0.0]


def test_read_query_given_to_oql_mut_runs_nothing(g):
    assert g.oql_mut("MATCH (a) RETURN a") == {"affected": 0, "created_ids": []}


def test_create_two_nodes_and_an_edge(g):
    r = g.oql_mut('CREATE (a {n: 1})-[:knows]->(b {n: 2})')
    assert r == {"affected": 3, "created_ids": [5, 6]}
    assert [(e.target_id, e.label, e.weight) for e in g.get_edges(5)] == [(6, "knows", 1.0)]


@pytest.mark.parametrize("where,affected,created,linked_from", [
    ('{name: "Alice"}', 2, 1, [1]),   # one row: only the new node and the edge
    ("{age: {$gte: 18}}", 2, 1, [1]),  # Alice and Carol match: only the first row links
    ('{name: "Zed"}', 3, 2, []),     # no row: a is created as well
])
def test_match_then_create(g, where, affected, created, linked_from):
    r = g.oql_mut(f'MATCH (a {where}) CREATE (a)-[:knows]->(b {{name: "New"}})')
    assert r["affected"] == affected and len(r["created_ids"]) == created
    new = r["created_ids"][-1]
    assert sorted(e.source_id for e in g.get_incoming_edges(new)) == \
        (linked_from or [r["created_ids"][0]])
    if not linked_from:
        assert g.get_payload(r["created_ids"][0]) == {}


def test_set(g):
    assert g.oql_mut('MATCH (a {name: "Alice"}) SET a.age == 31')["affected"] == 1
    assert g.get_payload(1) == {"name": "Alice", "age": 31}
    r = g.oql_mut('MATCH (a {name: "Bob"}) SET a.age == 18, a.tag == ["x", 1]')
    assert r == {"affected": 2, "created_ids": []}
    assert g.get_payload(2) == {"name": "Bob", "age": 18, "tag": ["x", 1]}


def test_set_with_many_assignments_to_one_node(empty):
    # Each assignment counts, each builds on the last; the node ends with all of them.
    empty.insert([1.0, 0.0], {"f0": "old", "keep": True})
    k = 3000
    sets = ", ".join(f"a.f{i % 2000} == {i}" for i in range(k))
    assert empty.oql_mut(f"MATCH (a {{id: 1}}) SET {sets}") == {"affected": k, "created_ids": []}
    want = {"keep": True, **{f"f{i}": i + 2000 if i < 1000 else i for i in range(2000)}}
    assert empty.get_payload(1) == want


def compact_size(obj):
    return len(json.dumps(obj, separators=(",", ":"), ensure_ascii=False).encode())


LIMIT = 8388608


# Payload {"a":1,"b":"zz"}; SET b to a long text, add c, then shrink b again: the
# largest state is the one after the second assignment, which the limit applies to
# although the final payload is small.
@pytest.mark.parametrize("excess", [0, 1])
def test_set_refuses_an_intermediate_payload_over_the_limit(empty, excess):
    empty.insert([1.0, 0.0], {"a": 1, "b": "zz"})
    n = LIMIT + excess - compact_size({"a": 1, "b": "", "c": 1})
    stmt = f'MATCH (x {{id: 1}}) SET x.b == "{"q" * n}", x.c == 1, x.b == 0'
    if excess == 0:
        assert empty.oql_mut(stmt)["affected"] == 3
        assert empty.get_payload(1) == {"a": 1, "b": 0, "c": 1}
    else:
        with pytest.raises(RuntimeError) as e:
            empty.oql_mut(stmt)
        assert f"{LIMIT + 1} 字节" in str(e.value)
        assert empty.get_payload(1) == {"a": 1, "b": "zz"}


@pytest.mark.parametrize("payload", [None, 7, [1, 2], "text"])
def test_set_on_a_payload_that_is_no_object(empty, payload):
    empty.insert([1.0, 0.0], payload)
    assert empty.oql_mut("MATCH (a {id: 1}) SET a.x == 1")["affected"] == 1
    assert empty.get_payload(1) == payload


def test_set_on_a_node_bound_in_three_rows(g):
    # Alice has three outgoing edges: three rows, three planned changes, one visible
    r = g.oql_mut('MATCH (a {name: "Alice"})-[]->(b) SET a.seen == true')
    assert r["affected"] == 3
    assert g.get_payload(1) == {"name": "Alice", "age": 30, "seen": True}


@pytest.mark.parametrize("stmt", ['MATCH (a {name: "Zed"}) SET a.x == 1',
                                  'MATCH (a {name: "Zed"}) DELETE a',
                                  'MATCH (a {name: "Zed"}) DETACH DELETE a'])
def test_no_match_changes_nothing(g, stmt):
    assert g.oql_mut(stmt) == {"affected": 0, "created_ids": []}
    assert len(g) == 4


@pytest.mark.parametrize("detach", [False, True])
def test_delete_removes_the_node_and_its_edges(g, detach):
    kw = "DETACH DELETE" if detach else "DELETE"
    assert g.oql_mut(f'MATCH (a {{name: "Alice"}}) {kw} a')["affected"] == 1
    assert 1 not in g
    assert g.get_incoming_edges(2) == [] and g.get_incoming_edges(3) == []
    assert [e.target_id for e in g.get_edges(4)] == [4]


@pytest.mark.parametrize("kw", ["DELETE", "DETACH DELETE"])
@pytest.mark.parametrize("order", ["a, b", "b, a"])
def test_delete_two_joined_nodes(g, kw, order):
    r = g.oql_mut(f'MATCH (a {{name: "Alice"}})-[:knows]->(b {{name: "Carol"}}) {kw} {order}')
    assert r["affected"] == 2
    assert sorted(g.all_node_ids()) == [2, 4]
    assert g.get_edges(4) and [e.target_id for e in g.get_edges(4)] == [4]


def test_node_in_several_rows_is_deleted_once(g):
    assert g.oql_mut('MATCH (a {name: "Alice"})-[]->(b) DELETE a')["affected"] == 1


@pytest.mark.parametrize("stmt", ["SET a.x == 1", "DELETE a", "DETACH DELETE a"])
def test_set_and_delete_need_match(g, stmt):
    with pytest.raises(RuntimeError) as e:
        g.oql_mut(stmt)
    assert str(e.value) == PARSE_ERROR + "SET/DELETE requires a preceding MATCH clause"


@pytest.mark.parametrize("stmt,msg", [
    # RETURN first makes it a query; the DELETE would otherwise be dropped unseen
    ("MATCH (a) RETURN a DELETE a", "Clause out of order or repeated"),
    # the LIMIT would not limit the delete
    ("MATCH (a) DELETE a LIMIT 1", "Clause after the end of the statement, got Limit"),
])
def test_trailing_clause_is_refused(g, stmt, msg):
    with pytest.raises(RuntimeError) as e:
        g.oql_mut(stmt)
    assert str(e.value).startswith(PARSE_ERROR + msg)
    assert len(g) == 4


def test_failing_statement_changes_nothing(g):
    # Carol's payload plus the new value passes the 8 MiB payload limit; the others'
    # would not, yet none of the planned changes is applied.
    g.update_payload(3, {"name": "Carol", "pad": "p" * (4 << 20)})
    before = [g.get_payload(i) for i in (1, 2, 3)]
    big = "q" * ((4 << 20) + 1000)
    with pytest.raises(RuntimeError):
        g.oql_mut(f'MATCH (a) WHERE a.name != "x" SET a.big == "{big}"')
    assert [g.get_payload(i) for i in (1, 2, 3)] == before
    with pytest.raises(RuntimeError):
        g.oql_mut(f'CREATE (a {{n: 1}})-[:r]->(b {{big: "{big}{big}"}})')
    assert len(g) == 4 and sorted(g.all_node_ids()) == [1, 2, 3, 4]


@pytest.mark.parametrize("stmt", ["MATCH (a) SET a.x == 1", "MATCH (a) DELETE a",
                                  "MATCH (a) DETACH DELETE a"])
def test_match_over_the_row_cap_is_refused(empty, stmt):
    n = 5001
    empty.batch_insert([[1.0, 0.0]] * n, [{"k": i} for i in range(n)])
    with pytest.raises(RuntimeError) as e:
        empty.oql_mut(stmt)
    assert str(e.value) == EXEC_ERROR + (
        "写语句匹配的行数超过 5000，未做任何修改 (Statement matched more than 5000 rows; "
        "nothing was changed)")
    assert len(empty) == n
    assert empty.get_payload(1) == {"k": 0} and empty.get_payload(n) == {"k": n - 1}
    # at the cap the statement runs
    empty.delete(n)
    assert empty.oql_mut(stmt)["affected"] == n - 1


def test_oql_mut_ids_follow_next_id(g):
    g.delete(4)
    assert g.oql_mut("CREATE (x), (y)")["created_ids"] == [5, 6]


# ---- hooks -----------------------------------------------------------------------------

def test_oql_inside_a_search_hook(g):
    seen = []

    class H:
        def on_pre_search(self, q, ctx):
            seen.append(sorted(r.row["a"]["id"] for r in g.oql("MATCH (a) RETURN a")))
            try:
                g.oql_mut('CREATE (z {name: "Z"})')
            except RuntimeError as e:
                seen.append(str(e))

    g.set_hook(H())
    assert len(g.search([1.0, 0.0], top_k=2, min_score=-1.0)) == 2
    assert seen == [[1, 2, 3, 4], "Already borrowed"]
    assert len(g) == 4


def test_during_another_threads_search(searched_db):
    # While a search on another thread holds the object with the interpreter lock
    # released, oql (shared borrow) runs and oql_mut (exclusive) is refused.
    d = searched_db
    seen_conflict = False
    for _ in range(2000):
        try:
            d.oql_mut("MATCH (a {k: 0}) SET a.k == 0")
        except RuntimeError as e:
            assert str(e) == "Already borrowed"
            seen_conflict = True
            assert rows(d, "MATCH (a {k: 7}) RETURN a")[0]["a"]["id"] == 8
            break
    assert seen_conflict
