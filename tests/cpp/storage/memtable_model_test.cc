// Randomised operations against a plain reference model of the node table, with the
// full invariant check after every step, for the three element types.

#include <algorithm>
#include <limits>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "storage/memtable.h"
#include "storage/memtable_test_util.h"

namespace ruzorira {
namespace {
namespace memtable_model_test {

using testing::js;
using testing::seeded_vec;

constexpr uint64_t kDim = 8;
// A small id range makes random operations hit live nodes, freed ids and existing edges often.
constexpr uint64_t kIds = 40;
const char* const kLabels[] = {"a", "b", "", "long-label"};
// The number 1, the string "1" and 1.0 look alike but differ in type. Which of them share an index
// key is decided by value_to_index_key, which the model calls as well, so the key function itself
// is not tested here. The draws below use pick(8) and must follow the length of this list.
const char* const kValues[] = {"1", "2", "\"1\"", "true", "null", "[1]", "{\"a\":1}", "1.0"};

// The reference keeps plain maps and vectors and searches them linearly. Apart from the index key
// it computes everything on its own. It validates nothing: the test applies an operation here only
// after the table accepted it, or when it is sure to be accepted.
template <class T>
struct Model {
  struct Node {
    std::vector<T> v;
    Json payload;
    uint64_t slot;
  };
  std::map<uint64_t, Node> nodes;
  // Freed slots are reused last in, first out: after slots 3 and then 7 are freed, the next insert
  // takes 7 and the one after it 3.
  std::vector<uint64_t> free_stack;
  uint64_t slots = 0;
  std::map<uint64_t, std::vector<Edge>> out;
  // Each source appears once, in the order of its first link, however many labels join the two
  // nodes.
  std::map<uint64_t, std::vector<uint64_t>> in_nb;
  std::map<std::string, std::vector<EdgePair>> labels;
  std::map<std::string, std::vector<uint64_t>> prop;  // field "k"
  // One past the largest id ever inserted; removing a node does not lower it.
  uint64_t next_id = 1;
  bool indexed = true;

  static void erase_all(std::vector<uint64_t>& l, uint64_t x) {
    l.erase(std::remove(l.begin(), l.end(), x), l.end());
  }
  static void erase_pair(std::vector<EdgePair>& l, EdgePair p) {
    l.erase(std::remove(l.begin(), l.end(), p), l.end());
  }
  // Only objects with a "k" member are indexed. An array, a bare value or an object without "k"
  // adds nothing.
  void prop_add(uint64_t id, const Json& p) {
    if (indexed && p.is_object() && p.contains("k"))
      prop[memtable::value_to_index_key(p["k"])].push_back(id);
  }
  void prop_remove(uint64_t id, const Json& p) {
    if (indexed && p.is_object() && p.contains("k"))
      erase_all(prop[memtable::value_to_index_key(p["k"])], id);
  }

  void insert(uint64_t id, std::vector<T> v, Json p) {
    uint64_t s;
    if (!free_stack.empty()) {
      s = free_stack.back();
      free_stack.pop_back();
    } else {
      s = slots++;
    }
    // Must come before the payload is moved into the node on the next line.
    prop_add(id, p);
    nodes[id] = Node{std::move(v), std::move(p), s};
    if (id >= next_id) next_id = id + 1;
  }
  void remove(uint64_t id) {
    const Node n = nodes.at(id);
    free_stack.push_back(n.slot);
    prop_remove(id, n.payload);
    nodes.erase(id);
    // The node's outgoing edges go first. For a self-loop this also takes the id out of its own
    // reverse list, so the loop over incoming sources below does not visit the node being removed.
    for (const Edge& e : out[id]) {
      erase_all(in_nb[e.target_id], id);
      erase_pair(labels[e.label], {id, e.target_id});
    }
    out.erase(id);
    for (uint64_t u : in_nb[id]) {
      auto& l = out[u];
      // The label pairs are dropped while the edges still exist, since the labels are read from
      // them; only then are the edges erased.
      for (const Edge& e : l)
        if (e.target_id == id) erase_pair(labels[e.label], {u, id});
      l.erase(std::remove_if(l.begin(), l.end(), [&](const Edge& e) { return e.target_id == id; }),
              l.end());
    }
    in_nb.erase(id);
  }
  // Target and label together identify an edge. A match changes the weight and keeps its place;
  // otherwise the edge is appended, its pair joins the label's list, and the source joins the
  // reverse list unless another label put it there.
  void link(uint64_t s, uint64_t d, const std::string& label, float w) {
    for (Edge& e : out[s])
      if (e.target_id == d && e.label == label) {
        e.weight = w;
        return;
      }
    out[s].push_back(Edge{d, label, w});
    auto& in = in_nb[d];
    if (std::find(in.begin(), in.end(), s) == in.end()) in.push_back(s);
    labels[label].push_back({s, d});
  }
  // A null label means every label between the two nodes.
  void unlink(uint64_t s, uint64_t d, const std::string* label) {
    auto& l = out[s];
    bool removed = false;
    for (const Edge& e : l)
      if (e.target_id == d && (!label || e.label == *label)) {
        erase_pair(labels[e.label], {s, d});
        removed = true;
      }
    if (!removed) return;
    l.erase(std::remove_if(
                l.begin(), l.end(),
                [&](const Edge& e) { return e.target_id == d && (!label || e.label == *label); }),
            l.end());
    // The source leaves the reverse list only if no edge to the target is left under another
    // label.
    if (std::none_of(l.begin(), l.end(), [&](const Edge& e) { return e.target_id == d; }))
      erase_all(in_nb[d], s);
  }
};

// Its assertions return from this function only, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
// stop the test as well.
template <class T>
void compare(const MemTable<T>& t, const Model<T>& m) {
  ASSERT_EQ(t.node_count(), m.nodes.size());
  ASSERT_EQ(t.next_id(), m.next_id);
  // Freed slots still count, so the size only grows, to the largest number of nodes that were live
  // at once.
  ASSERT_EQ(t.slot_to_id().size(), m.slots);
  // The stack must match in order, not just in content, or later inserts would land in different
  // slots.
  ASSERT_EQ(t.free_slots(), m.free_stack);
  for (const auto& [id, n] : m.nodes) {
    ASSERT_EQ(t.slot_of(id), n.slot);
    const auto v = t.get_vector(id);
    ASSERT_TRUE(v.has_value());
    ASSERT_TRUE(std::equal(v->begin(), v->end(), n.v.begin(), n.v.end()));
    // Unparsed entries are compared by their text, so the comparison parses nothing.
    const PayloadEntry* e = t.payload_entry(id);
    ASSERT_NE(e, nullptr);
    if (e->is_parsed()) {
      ASSERT_TRUE(json_equal(e->get(), n.payload));
    } else {
      ASSERT_EQ(e->raw(), to_compact_json(n.payload).value());
    }
  }
  // Goes through all ids, live or not, so edges left behind by a removed node are caught. An empty
  // list in the model and a missing one are treated alike.
  for (uint64_t id = 1; id <= kIds; ++id) {
    const auto eo = m.out.find(id);
    const std::vector<Edge> want = eo == m.out.end() ? std::vector<Edge>{} : eo->second;
    const auto got = t.get_edges(id);
    ASSERT_EQ(std::vector<Edge>(got.begin(), got.end()), want) << "out edges of " << id;
    const auto in = m.in_nb.find(id);
    ASSERT_EQ(t.in_neighbors(id), in == m.in_nb.end() ? std::vector<uint64_t>{} : in->second);
    // Recounted from the out lists, so it counts edges, whereas the reverse list counts distinct
    // sources.
    uint64_t deg = 0;
    for (const auto& [s, l] : m.out)
      for (const Edge& e : l) deg += e.target_id == id;
    ASSERT_EQ(t.in_degree(id), deg);
  }
  for (const char* l : kLabels) {
    const auto it = m.labels.find(l);
    ASSERT_EQ(t.label_pairs(l), it == m.labels.end() ? std::vector<EdgePair>{} : it->second);
  }
  // A key that was never indexed must give no value, while one whose nodes have all gone must give
  // an empty list. The 99999 stands in for a missing result and equals no expected list, since ids
  // end at 40.
  for (const char* v : kValues) {
    const auto got = t.find_by_property_index("k", js(v));
    const auto it = m.prop.find(memtable::value_to_index_key(js(v)));
    if (it == m.prop.end()) {
      ASSERT_FALSE(got.has_value());
    } else {
      ASSERT_EQ(got.value_or(std::vector<uint64_t>{99999}), it->second);
    }
  }
  t.check_invariants();
}

template <class T>
class ModelTest : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, f16, uint64_t>;
TYPED_TEST_SUITE(ModelTest, ElementTypes);

// Each step draws an operation, applies it to the table, checks its success against what the model
// predicts, repeats it on the model if it succeeded, and compares the two in full.
TYPED_TEST(ModelTest, RandomOperations) {
  using T = TypeParam;
  // A fixed seed makes each run repeatable, and adding the element size gives element types of
  // different size their own sequences.
  std::mt19937_64 rng(20261214 + sizeof(T));
  auto pick = [&](uint64_t n) { return static_cast<uint64_t>(rng() % n); };
  MemTable<T> t(kDim);
  Model<T> m;
  // One instance runs without an indexed field, so loaded payloads stay unparsed
  // until a reader parses them.
  const bool indexed = !std::is_same_v<T, uint64_t>;
  if (indexed) t.create_index("k");
  m.indexed = indexed;
  // One payload in five has no "k", about one in eleven is a bare value from the list, and the
  // rest, some 71 percent, carry "k" with a number beside it.
  auto payload = [&]() {
    if (pick(5) == 0) return js(R"({"other":1})");
    if (pick(9) == 0) return js(kValues[pick(8)]);  // not an object
    Json p = Json::object();
    p["k"] = js(kValues[pick(8)]);
    p["n"] = static_cast<uint64_t>(pick(1000));
    return p;
  };
  // One vector in twenty gets an infinite element so that rejections occur too; integers have no
  // infinity, so that type skips this.
  auto vector = [&]() {
    auto v = seeded_vec<T>(kDim, rng());
    if constexpr (!std::is_same_v<T, uint64_t>) {
      if (pick(20) == 0) v[pick(kDim)] = testing::elem<T>(std::numeric_limits<double>::infinity());
    }
    return v;
  };
  // Uses the table's own validator to predict whether an insert or update will be accepted.
  auto finite = [](const std::vector<T>& v) { return MemTable<T>::validate_vector(v).ok(); };

  // Start from a full table whose node 1 links to everything under every label, so
  // its out-edge list is long from the start.
  for (uint64_t id = 1; id <= kIds; ++id) {
    const auto v = seeded_vec<T>(kDim, id);
    const Json p = payload();
    ASSERT_TRUE(t.insert_with_id(id, v, p).ok());
    m.insert(id, v, p);
  }
  // Gives node 1 all 160 possible edges (40 targets, 4 labels), a self-loop under each label
  // included.
  for (uint64_t d = 1; d <= kIds; ++d) {
    for (const char* l : kLabels) {
      ASSERT_TRUE(t.link(1, d, l, 1.0f).ok());
      m.link(1, d, l, 1.0f);
    }
  }
  ASSERT_NO_FATAL_FAILURE(compare(t, m));

  // Whether the node table applies ZeVUza changes one by one (false inside a
  // transaction, whose records are handed over at its end).
  testing::VectorChanges<T> tx;
  bool in_tx = false;
  int with_index = 0, lazy_parses = 0;
  int long_hub_steps = 0;
  for (int step = 0; step < 1000; ++step) {
    const uint64_t id = 1 + pick(kIds);
    // Read from the model before the operation, because it decides whether the operation should
    // succeed.
    const bool live = m.nodes.count(id) != 0;
    const uint64_t op = pick(16);
    switch (op) {
      case 0:
      case 1:
      case 2: {
        auto v = vector();
        Json p = payload();
        auto r = t.insert_with_id(id, v, p);
        ASSERT_EQ(r.ok(), !live && finite(v)) << step;
        if (r.ok()) {
          m.insert(id, v, p);
          if (in_tx) tx.inserted(id, v);
        }
        break;
      }
      case 3: {
        // Loading is tried only on an id that is not in use and with a finite vector, so it is
        // expected to succeed.
        if (live) break;
        auto v = seeded_vec<T>(kDim, rng());
        Json p = payload();
        // Passing the payload as text keeps it unparsed, which is what the raw branch of the
        // comparison and the lazy parse count depend on.
        auto e = PayloadEntry::from_raw(to_compact_json(p).value());
        ASSERT_TRUE(t.insert_loaded(id, v, std::move(e).value()).ok());
        m.insert(id, v, p);
        if (in_tx) tx.inserted(id, v);
        break;
      }
      case 4:
      case 5: {
        if (id == 1 && pick(20) != 0) break;  // keep the hub most of the time
        auto r = t.remove(id);
        ASSERT_EQ(r.ok(), live);
        if (r.ok()) {
          m.remove(id);
          if (in_tx) tx.deleted(id);
        }
        break;
      }
      case 6: {
        auto v = vector();
        auto r = t.update_vector(id, v);
        ASSERT_EQ(r.ok(), live && finite(v));
        if (r.ok()) {
          m.nodes[id].v = v;
          if (in_tx) tx.updated(id, v);
        }
        break;
      }
      case 7: {
        Json p = payload();
        auto r = t.update_payload(id, p);
        ASSERT_EQ(r.ok(), live);
        if (r.ok()) {
          // Removing before adding sends the id to the end of its key's list even if the value is
          // unchanged: nodes 1 and 2 under one key become 2, 1 after an update of node 1. The old
          // payload must still be stored at this point to find its key.
          m.prop_remove(id, m.nodes[id].payload);
          m.prop_add(id, p);
          m.nodes[id].payload = p;
        }
        break;
      }
      case 8:
      case 9:
      case 12:
      case 13:
      case 14: {
        // Node 1 links often, so its list grows past the short-list limit.
        const uint64_t src = op >= 12 ? 1 : id;
        const uint64_t dst = 1 + pick(kIds);
        const std::string label = kLabels[pick(4)];
        // One link in fifteen has a NaN weight and must be refused; the others range from 0 to
        // 9.9.
        const float w = pick(15) == 0 ? std::numeric_limits<float>::quiet_NaN()
                                      : static_cast<float>(pick(100)) / 10.0f;
        auto r = t.link(src, dst, label, w);
        ASSERT_EQ(r.ok(), m.nodes.count(src) && m.nodes.count(dst) && !std::isnan(w));
        if (r.ok()) m.link(src, dst, label, w);
        break;
      }
      case 10: {
        if (id == 1 && pick(4) != 0) break;  // the hub keeps most of its edges
        const uint64_t dst = 1 + pick(kIds);
        const std::string label = kLabels[pick(4)];
        const bool by_label = pick(2) == 0;
        auto r = by_label ? t.unlink_label(id, dst, label) : t.unlink(id, dst);
        // Success depends on the source alone; a missing target or edge is fine, and the model
        // then changes nothing.
        ASSERT_EQ(r.ok(), live);
        if (r.ok()) m.unlink(id, dst, by_label ? &label : nullptr);
        break;
      }
      case 15: {
        const char* const words[] = {"alpha", "beta", "gamma", "Delta", "東京"};
        // The model keeps no keywords or text, so only the invariant check inside the comparison
        // covers these. The id may belong to no live node.
        if (pick(2) == 0) {
          t.add_keyword(id, words[pick(5)]);
        } else {
          t.add_text(id, std::string(words[pick(5)]) + " " + words[pick(5)]);
        }
        break;
      }
      case 11: {
        // Index life: install one like the pipeline does, or open / close a
        // transaction.
        if (!in_tx && pick(3) == 0) {
          in_tx = true;
          t.set_zevuza_suspended(true);
          // Changes of an earlier transaction must not be handed over again.
          tx.clear();
        } else if (in_tx) {
          in_tx = false;
          // The suspension is lifted before the recorded changes are handed over in one list.
          t.set_zevuza_suspended(false);
          t.zevuza_sync_changes(tx.list());
        } else if (t.zevuza() == nullptr && t.node_count() > 0) {
          ASSERT_TRUE(t.install_zevuza(testing::build_index(t)));
        }
        break;
      }
    }
    const bool had = t.zevuza() != nullptr;
    // Lazy parses from readers now and then.
    if (pick(8) == 0 && t.contains(id)) {
      // Counted before the read, because get_payload parses the entry; the comparison that follows
      // then takes its parsed branch.
      lazy_parses += !t.payload_entry(id)->is_parsed();
      (void)t.get_payload(id);
    }
    ASSERT_NO_FATAL_FAILURE(compare(t, m)) << "step " << step;
    with_index += had;
    long_hub_steps += t.get_edges(1).size() > 32;
  }
  // The run exercised the index upkeep, not only the plain table, and lazy parses.
  EXPECT_GT(with_index, 200);
  // Shows that node 1 really had more than 32 edges for many steps, since random removals could
  // otherwise leave the long-list paths untested without any failure.
  EXPECT_GT(long_hub_steps, 100);
  if (!indexed) {
    EXPECT_GT(lazy_parses, 3);
  }
}

}  // namespace memtable_model_test
}  // namespace
}  // namespace ruzorira
