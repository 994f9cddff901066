// Graph analytics and index maintenance methods of RuzoriRA. None of them releases the
// interpreter lock: they are short compared to a search, and the index methods need
// the exclusive borrow anyway.

#include <optional>
#include <string>
#include <vector>

#include <nanobind/stl/string.h>

#include "bindings/convert.h"
#include "bindings/db_object.h"
#include "bindings/results.h"
#include "graph/reachability.h"

namespace ruzorira::py {

namespace {

ReachabilityDirection parse_direction(const std::string& s) {
  if (s == "outgoing") return ReachabilityDirection::Outgoing;
  if (s == "incoming") return ReachabilityDirection::Incoming;
  if (s == "both") return ReachabilityDirection::Both;
  raise(PyExc_ValueError, "direction 必须是 outgoing / incoming / both");
}

}  // namespace

void register_index_methods(nb::class_<PyRuzoriRA>& c) {
  c.def(
      "index_text",
      [](PyRuzoriRA& self, nb::args a, nb::kwargs k) {
        Args p("index_text", {"id", "text"}, 2, a, k);
        ExclusiveBorrow b(self.borrow);
        const uint64_t id = p.u64(0);
        const std::string text = p.str(1);
        self.visit([&](auto& db) { check(db.index_text(id, text)); });
      },
      nb::sig("def index_text(self, id, text) -> None"));

  c.def(
      "index_keyword",
      [](PyRuzoriRA& self, nb::args a, nb::kwargs k) {
        Args p("index_keyword", {"id", "keyword"}, 2, a, k);
        ExclusiveBorrow b(self.borrow);
        const uint64_t id = p.u64(0);
        const std::string keyword = p.str(1);
        self.visit([&](auto& db) { check(db.index_keyword(id, keyword)); });
      },
      nb::sig("def index_keyword(self, id, keyword) -> None"));

  c.def(
      "build_text_index",
      [](PyRuzoriRA& self) {
        ExclusiveBorrow b(self.borrow);
        self.visit([](auto& db) { check(db.build_text_index()); });
      },
      nb::sig("def build_text_index(self) -> None"));

  c.def(
      "create_index",
      [](PyRuzoriRA& self, nb::args a, nb::kwargs k) {
        Args p("create_index", {"field"}, 1, a, k);
        ExclusiveBorrow b(self.borrow);
        const std::string field = p.str(0);
        self.visit([&](auto& db) { db.create_index(field); });
      },
      nb::sig("def create_index(self, field) -> None"),
      "创建属性索引：对指定 payload 字段建立倒排索引，加速 MATCH/FIND 查询\n\n"
      "示例：\n"
      "```python\n"
      "db.create_index(\"name\")\n"
      "db.create_index(\"type\")\n"
      "# 之后 FIND {name: \"Alice\"} 的查询会走索引\n"
      "```");

  c.def(
      "drop_index",
      [](PyRuzoriRA& self, nb::args a, nb::kwargs k) {
        Args p("drop_index", {"field"}, 1, a, k);
        ExclusiveBorrow b(self.borrow);
        const std::string field = p.str(0);
        self.visit([&](auto& db) { db.drop_index(field); });
      },
      nb::sig("def drop_index(self, field) -> None"), "删除属性索引（查询仍可用，退化为全扫描）");
}

void register_graph_walk_methods(nb::class_<PyRuzoriRA>& c) {
  c.def(
      "neighbors",
      [](PyRuzoriRA& self, nb::args a, nb::kwargs k) {
        Args p("neighbors", {"id", "depth", "labels"}, 1, a, k);
        SharedBorrow b(self.borrow);
        const uint64_t id = p.u64(0);
        const uint64_t depth = p.u64(1, 1);
        const auto labels = p.opt_str_list(2);
        return ids_to_python(self.visit([&](auto& db) { return db.neighbors(id, depth, labels); }));
      },
      nb::sig("def neighbors(self, id, depth=1, labels=None) -> list[int]"));

  c.def(
      "reachable",
      [](PyRuzoriRA& self, nb::args a, nb::kwargs k) {
        Args p("reachable",
               {"id", "min_depth", "max_depth", "labels", "direction", "max_visited_nodes"}, 1, a,
               k);
        SharedBorrow b(self.borrow);
        const uint64_t id = p.u64(0);
        ReachabilityConfig cfg;
        cfg.min_depth = p.u64(1, 1);
        cfg.max_depth = p.u64(2, 1);
        cfg.labels = p.opt_str_list(3);
        // Checked before the database is touched, so a closed one gives the same error.
        cfg.direction = parse_direction(p.str(4, "outgoing"));
        cfg.max_visited_nodes = p.u64(5, 10000);
        std::vector<ReachabilityResult> rs =
            check(self.visit([&](auto& db) { return db.reachable(id, cfg); }));
        nb::list out;
        for (ReachabilityResult& r : rs) {
          PyReachabilityResult pr;
          pr.source_id = r.source_id;
          pr.target_id = r.target_id;
          pr.depth = static_cast<size_t>(r.depth);
          pr.path = std::move(r.path);
          for (ReachabilityStep& s : r.steps) {
            pr.steps.push_back(PyReachabilityStep{s.from_id, s.to_id, std::move(s.label)});
          }
          out.append(nb::cast(std::move(pr)));
        }
        return out;
      },
      nb::sig("def reachable(self, id, min_depth=1, max_depth=1, labels=None, "
              "direction=\"outgoing\", max_visited_nodes=10000) -> list[ReachabilityResult]"));
}

void register_leiden_method(nb::class_<PyRuzoriRA>& c) {
  c.def(
      "leiden_cluster",
      [](PyRuzoriRA& self, nb::args a, nb::kwargs k) {
        Args p("leiden_cluster", {"min_community_size", "max_iterations", "compute_centroids"}, 0,
               a, k);
        SharedBorrow b(self.borrow);
        const uint64_t min_size = p.u64(0, 3);
        const uint64_t max_iter = p.u64(1, 15);
        const bool centroids = p.boolean(2, true);
        ClusterResult r = check(
            self.visit([&](auto& db) { return db.leiden_cluster(min_size, max_iter, centroids); }));
        nb::dict out;
        nb::list communities;
        for (const auto& members : r.communities) communities.append(ids_to_python(members));
        nb::dict cents;
        for (const auto& [num, v] : r.centroids) {
          nb::list vals;
          for (float x : v) vals.append(nb::float_(static_cast<double>(x)));
          cents[nb::int_(num)] = vals;
        }
        out["communities"] = communities;
        out["centroids"] = cents;
        out["num_clusters"] = nb::int_(r.num_clusters);
        return out;
      },
      nb::sig("def leiden_cluster(self, min_community_size=3, max_iterations=15, "
              "compute_centroids=True) -> dict"),
      "Leiden 社区聚类\n\n"
      "基于图谱边结构进行 Leiden/Louvain 近似社区发现。\n\n"
      "返回一个字典，包含:\n"
      "- communities: list[list[int]] — 每个社区的节点 ID 列表\n"
      "- centroids: dict[int, list[float]] — 社区质心向量（可选）\n"
      "- num_clusters: int — 发现的社区总数\n\n"
      "示例：\n"
      "```python\n"
      "result = db.leiden_cluster(min_community_size=3)\n"
      "for i, members in enumerate(result[\"communities\"]):\n"
      "    print(f\"社区 {i + 1}: {members}\")\n"
      "```");
}

}  // namespace ruzorira::py
