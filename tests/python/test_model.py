# The whole write and read surface against a plain Python model of nodes, payloads
# and edges, in random sequences that include flushes, close and reopen.
import math

import pytest

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import settings, strategies as st  # noqa: E402
from hypothesis.stateful import RuleBasedStateMachine, invariant, precondition, rule  # noqa: E402

import ruzorira  # noqa: E402

DIM = 3
vec = st.lists(st.integers(-3, 3), min_size=DIM, max_size=DIM).filter(any).map(
    lambda v: [float(x) for x in v])
payload = st.dictionaries(st.sampled_from(["a", "b", "c"]), st.integers(-5, 5), max_size=3)
labels = st.sampled_from(["x", "y"])


def cosine(a, b):
    na = math.sqrt(sum(x * x for x in a))
    nb = math.sqrt(sum(x * x for x in b))
    return sum(x * y for x, y in zip(a, b)) / (na * nb)


class Model(RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        import tempfile
        self.dir = tempfile.mkdtemp()
        self.path = self.dir + "/m.odb"
        self.db = ruzorira.RuzoriRA(self.path, dim=DIM)
        self.nodes = {}  # id -> (vector, payload)
        self.edges = {}  # id -> {(target, label)}
        self.top = 0  # largest id ever used

    def teardown(self):
        self.db.close()

    def live(self):
        return sorted(self.nodes)

    @rule(v=vec, p=payload)
    def insert(self, v, p):
        i = self.db.insert(v, p)
        assert i not in self.nodes
        self.nodes[i] = (v, p)
        self.edges[i] = set()

    @rule(v=vec, p=payload)
    def insert_with_id(self, v, p):
        # past every id used so far: automatic ids continue above the largest one
        i = max(self.nodes, default=0) + 5
        i = max(i, self.top + 5)
        self.db.insert_with_id(i, v, p)
        self.nodes[i] = (v, p)
        self.edges[i] = set()

    @precondition(lambda self: self.nodes)
    @rule(data=st.data(), p=payload)
    def update(self, data, p):
        i = data.draw(st.sampled_from(self.live()))
        self.db.update_payload(i, p)
        self.nodes[i] = (self.nodes[i][0], p)

    @precondition(lambda self: self.nodes)
    @rule(data=st.data(), n=st.integers(-3, 3))
    def patch(self, data, n):
        i = data.draw(st.sampled_from(self.live()))
        self.db.patch_payload(i, {"$set": {"a": n}})
        v, p = self.nodes[i]
        self.nodes[i] = (v, dict(p, a=n))

    @precondition(lambda self: self.nodes)
    @rule(data=st.data())
    def delete(self, data):
        i = data.draw(st.sampled_from(self.live()))
        self.db.delete(i)
        del self.nodes[i]
        del self.edges[i]
        for s in self.edges.values():
            s.difference_update({e for e in s if e[0] == i})

    @precondition(lambda self: len(self.nodes) >= 2)
    @rule(data=st.data(), label=labels)
    def link(self, data, label):
        s = data.draw(st.sampled_from(self.live()))
        t = data.draw(st.sampled_from(self.live()))
        if s == t or (t, label) in self.edges[s]:
            return
        self.db.link(s, t, label)
        self.edges[s].add((t, label))

    @precondition(lambda self: any(self.edges.values()))
    @rule(data=st.data())
    def unlink(self, data):
        s = data.draw(st.sampled_from([i for i in self.live() if self.edges[i]]))
        t, label = data.draw(st.sampled_from(sorted(self.edges[s])))
        self.db.unlink(s, t, label)
        self.edges[s].discard((t, label))

    @rule(vs=st.lists(vec, min_size=1, max_size=3))
    def transaction(self, vs):
        with self.db.transaction() as tx:
            for v in vs:
                tx.insert(v, {"tx": 1})
        # ids the transaction got: the ones now present that the model lacks
        for i in self.db.all_node_ids():
            if i not in self.nodes:
                self.nodes[i] = (self.db.get(i).vector, {"tx": 1})
                self.edges[i] = set()

    @rule()
    def flush(self):
        self.db.flush()

    @rule()
    def reopen(self):
        self.db.close()
        self.db = ruzorira.RuzoriRA(self.path, dim=DIM)

    @rule(q=vec, k=st.integers(1, 5))
    def exact_search(self, q, k):
        got = self.db.search_advanced(q, top_k=k, min_score=-2.0, expand_depth=0,
                                      enable_advanced_pipeline=False, force_brute_force=True)
        want = sorted(((cosine(q, v), i) for i, (v, _) in self.nodes.items()),
                      key=lambda t: (-t[0], t[1]))[:k]
        assert len(got) == len(want)
        for h, (score, _) in zip(got, want):
            assert h.score == pytest.approx(score, abs=1e-4)
            assert cosine(q, self.nodes[h.id][0]) == pytest.approx(h.score, abs=1e-4)

    @invariant()
    def agrees(self):
        self.top = max([self.top] + list(self.nodes))
        assert sorted(self.db.all_node_ids()) == self.live()
        assert len(self.db) == len(self.nodes)
        for i, (v, p) in self.nodes.items():
            assert self.db.get_payload(i) == p
            assert {(e.target_id, e.label) for e in self.db.get_edges(i)} == self.edges[i]


Model.TestCase.settings = settings(max_examples=25, stateful_step_count=25, deadline=None)
TestModel = Model.TestCase
