import pytest

import ruzorira


@pytest.fixture
def g(tmp_path):
    d = ruzorira.RuzoriRA(str(tmp_path / "g.odb"), dim=2)
    # two triangles joined by one weak edge
    d.batch_insert_with_ids([1, 2, 3, 4, 5, 6], [[1.0, 0.0]] * 3 + [[0.0, 1.0]] * 3,
                            [{"name": f"n{i}"} for i in range(1, 7)])
    for s, t in [(1, 2), (2, 3), (3, 1), (4, 5), (5, 6), (6, 4)]:
        d.link(s, t, "knows")
    d.link(3, 4, "cites", 0.1)
    return d


def test_neighbors(g):
    assert g.neighbors(1) == [2]
    assert g.neighbors(1, depth=2) == [2, 3]
    assert g.neighbors(3, 1) == [1, 4]
    assert g.neighbors(3, labels=["knows"]) == [1]
    with pytest.raises(TypeError):
        g.neighbors(3, labels="knows")
    with pytest.raises(OverflowError):
        g.neighbors(-1)


def test_reachable_paths(g):
    rs = g.reachable(1, min_depth=1, max_depth=3)
    by_target = {r.target_id: r for r in rs}
    assert set(by_target) == {2, 3, 4}
    r4 = by_target[4]
    assert (r4.source_id, r4.depth, r4.path) == (1, 3, [1, 2, 3, 4])
    assert [(s.from_id, s.to_id, s.label) for s in r4.steps] == \
        [(1, 2, "knows"), (2, 3, "knows"), (3, 4, "cites")]
    inc = g.reachable(4, direction="incoming", labels=["cites"])
    assert [r.target_id for r in inc] == [3]
    assert {r.target_id for r in g.reachable(4, direction="both")} == {3, 5, 6}


@pytest.mark.parametrize("direction", ["Outgoing", "out", ""])
def test_reachable_bad_direction(g, direction):
    with pytest.raises(ValueError, match="direction 必须是 outgoing / incoming / both"):
        g.reachable(1, direction=direction)
    g.close()
    with pytest.raises(ValueError):
        g.reachable(1, direction=direction)


def test_leiden_communities(g):
    for s, t in [(2, 1), (3, 2), (1, 3), (5, 4), (6, 5), (4, 6)]:
        g.link(s, t, "knows")
    r = g.leiden_cluster(min_community_size=3)
    assert list(r) == ["communities", "centroids", "num_clusters"]
    assert sorted(r["communities"]) == [[1, 2, 3], [4, 5, 6]]
    assert r["num_clusters"] == 2
    assert sorted(r["centroids"]) == [1, 2]
    for n, members in enumerate(r["communities"], start=1):
        expect = [1.0, 0.0] if members[0] == 1 else [0.0, 1.0]
        assert r["centroids"][n] == pytest.approx(expect)
    assert g.leiden_cluster(compute_centroids=False)["centroids"] == {}


@pytest.mark.parametrize("budget", [2 ** 64 - 1, 2 ** 63, 10 ** 12 + 1])
def test_leiden_budget_near_2_64_returns(tmp_path, budget):
    # A directed triangle keeps rotating, so every pass of the budget used to run.
    d = ruzorira.RuzoriRA(str(tmp_path / "c.odb"), dim=2)
    d.batch_insert_with_ids([1, 2, 3], [[1.0, 0.0]] * 3, [None] * 3)
    for s, t in [(1, 2), (2, 3), (3, 1)]:
        d.link(s, t)
    period = 6  # a multiple of the rotation's
    same = 48 + (budget - 48) % period
    assert d.leiden_cluster(1, budget) == d.leiden_cluster(1, same)


def test_leiden_empty_and_closed(tmp_path):
    d = ruzorira.RuzoriRA(str(tmp_path / "e.odb"), dim=2)
    assert d.leiden_cluster() == {"communities": [], "centroids": {}, "num_clusters": 0}
    d.close()
    with pytest.raises(RuntimeError, match=r"数据库已关闭 \(Database closed\)"):
        d.leiden_cluster()


def test_property_index(g):
    g.create_index("name")
    g.create_index("name")
    g.drop_index("name")
    g.drop_index("missing")
    assert g.get_payload(1) == {"name": "n1"}


def test_text_and_keywords(g):
    g.index_text(1, "graph databases store edges")
    g.index_text(5, "vector search engines")
    g.index_keyword(5, "engines")
    g.build_text_index()
    hits = g.search_hybrid([1.0, 0.0], "vector search", top_k=6, min_score=-1.0)
    ids = [h.id for h in hits]
    assert sorted(ids) == [1, 2, 3, 4, 5, 6]


def test_index_methods_on_closed_database(g):
    g.close()
    g.index_text(1, "still accepted")
    with pytest.raises(RuntimeError, match=r"数据库已关闭 \(Database closed\)"):
        g.index_keyword(1, "k")
    # a refused rebuild is reported, not passed over silently
    with pytest.raises(RuntimeError, match=r"数据库已关闭 \(Database closed\)"):
        g.build_text_index()


def hybrid_ids(d, text, q=(1.0, 0.0)):
    # hybrid_alpha 0 weights the text ranking three times the vector ranking
    return [h.id for h in d.search_hybrid(list(q), text, top_k=6, expand_depth=0,
                                          min_score=-1.0, hybrid_alpha=0.0)]


def test_texts_rank_once_the_statistics_are_built(g):
    # Nodes 1-3 lie along the query, 4-6 across it. Texts count for ranking only after
    # the first build_text_index; later texts are found at once, scored with the
    # statistics of the last build.
    assert hybrid_ids(g, "vector search") == [1, 2, 3, 4, 5, 6]
    g.index_text(5, "vector search engines")
    assert hybrid_ids(g, "vector search") == [1, 2, 3, 4, 5, 6]
    g.build_text_index()
    assert hybrid_ids(g, "vector search") == [5, 1, 2, 3, 4, 6]
    g.index_text(6, "vector search vector search")
    g.index_text(4, "vector")
    # "vector" is now in more documents (3) than the last build counted (1): the
    # better match still ranks first
    assert hybrid_ids(g, "vector search")[:4] == [6, 5, 4, 1]
    g.build_text_index()
    assert hybrid_ids(g, "vector search")[:4] == [6, 5, 4, 1]
    assert hybrid_ids(g, "nothing matches") == [1, 2, 3, 4, 5, 6]


def test_keywords_need_a_build(g):
    g.index_keyword(6, "Graph Engines")
    assert hybrid_ids(g, "which graph engines") == [1, 2, 3, 4, 5, 6]
    g.build_text_index()
    assert hybrid_ids(g, "which GRAPH engines")[0] == 6
    g.index_keyword(4, "which")
    assert hybrid_ids(g, "which graph engines")[0] == 6  # not matched before a build
    g.build_text_index()
    assert hybrid_ids(g, "which graph engines")[:2] == [4, 6]  # equal text scores: by id
    # an id that is not stored is passed over
    g.index_keyword(99, "which")
    g.index_text(99, "which")
    g.build_text_index()
    assert 99 not in hybrid_ids(g, "which")


def test_text_index_across_deletes_and_reopens(g, tmp_path):
    # Text ranking 4 (keyword), 6 (short document), 5: it outranks the vector ranking.
    g.index_text(5, "rare words here")
    g.index_text(6, "rare")
    g.index_keyword(4, "spotted")
    g.build_text_index()
    assert hybrid_ids(g, "rare spotted") == [4, 6, 5, 1, 2, 3]
    # A deleted node takes no place; its document stays in the index.
    g.delete(6)
    assert hybrid_ids(g, "rare spotted") == [4, 5, 1, 2, 3]
    g.close()
    path = str(tmp_path / "g.odb")
    d = ruzorira.RuzoriRA(path, dim=2, load_text_index=True)
    assert hybrid_ids(d, "rare spotted") == [4, 5, 1, 2, 3]
    d.close()
    # Opened without its text index, the store searches no text, and its save keeps
    # the file for the next open that loads it.
    d = ruzorira.RuzoriRA(path, dim=2)
    assert hybrid_ids(d, "rare spotted") == [1, 2, 3, 4, 5]
    d.compact()
    d.close()
    d = ruzorira.RuzoriRA(path, dim=2, load_text_index=True)
    d.insert_with_id(6, [0.0, 1.0], {"name": "n6"})
    assert hybrid_ids(d, "rare spotted") == [4, 6, 5, 1, 2, 3]


def test_property_index_keeps_working_after_close(g):
    g.create_index("name")
    g.insert_with_id(7, [1.0, 0.0], {"name": "n7"})
    g.delete(2)
    g.close()
    assert g.create_index("kind") is None
    assert g.drop_index("name") is None
    assert g.get_payload(7) == {"name": "n7"}


@pytest.mark.parametrize("edges,found", [
    # Edges pull only their source node. Visited in ascending id order, a cycle one way
    # round keeps rotating and never settles into one community; the other way round
    # it settles in the first pass; both ways it is one community.
    ([(1, 2), (2, 3), (3, 1)], []),
    ([(1, 3), (3, 2), (2, 1)], [[1, 2, 3]]),
    ([(1, 2), (2, 3), (3, 1), (2, 1), (3, 2), (1, 3)], [[1, 2, 3]]),
])
def test_leiden_follows_edge_direction(tmp_path, edges, found):
    d = ruzorira.RuzoriRA(str(tmp_path / "t.odb"), dim=2)
    d.batch_insert_with_ids([1, 2, 3], [[1.0, 0.0]] * 3, [{}] * 3)
    for s, t in edges:
        d.link(s, t)
    assert d.leiden_cluster(min_community_size=3)["communities"] == found


@pytest.mark.parametrize("target,refused", [
    # the search holds the object itself
    ("same", "Already borrowed"),
    # another database is not borrowed: the engine's own refusal, as a hook's thread
    # may not write to any database
    ("other", "无效输入 (Invalid input): Hook 在检索读锁内禁止重入同一线程的数据库写操作"),
])
def test_index_methods_refused_inside_hook(g, tmp_path, target, refused):
    other = g
    if target == "other":
        other = ruzorira.RuzoriRA(str(tmp_path / "o.odb"), dim=2)
        other.insert([1.0, 0.0], {})
    errors = {}

    class Hook:
        def on_post_search(self, hits, ctx):
            for name, call in [("text", lambda: other.index_text(1, "x")),
                               ("kw", lambda: other.index_keyword(1, "x")),
                               ("build", other.build_text_index)]:
                try:
                    call()
                except RuntimeError as e:
                    errors[name] = str(e)
            return None

    g.set_hook(Hook())
    g.search([1.0, 0.0], top_k=1)
    assert errors == {"text": refused, "kw": refused, "build": refused}
    g.clear_hook()
    other.build_text_index()  # outside the hook it runs
