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

// The match is exact and case-sensitive: "Incoming" or an empty string ends in the ValueError. No
// return follows that call because raise throws.
ReachabilityDirection parse_direction(const std::string& s) {
  if (s == "outgoing") return ReachabilityDirection::Outgoing;
  if (s == "incoming") return ReachabilityDirection::Incoming;
  if (s == "both") return ReachabilityDirection::Both;
  raise(PyExc_ValueError, "direction 必须是 outgoing / incoming / both");
}

}  // namespace

void add_index_methods(MethodTable& t) {
  // The numbers given to p.u64 and p.str are positions in this parameter list, counted from 0
  // without self. Reordering the list means renumbering the reads in the lambda, or Args::expect
  // throws when the kinds no longer agree.
  t.add(Method{"index_text", {{"id", Kind::U64}, {"text", Kind::Str}}, "None"},
        [](PyRuzoriRA& self, const Args& p) {
          // The borrow is taken before the arguments are converted and lasts to the end of the
          // lambda. Converting id can run a Python __index__ method, so such code runs while the
          // database is exclusively borrowed.
          ExclusiveBorrow b(self.borrow);
          const uint64_t id = p.u64(0);
          const std::string text = p.str(1);
          self.visit([&](auto& db) { check(db.index_text(id, text)); });
        });

  t.add(Method{"index_keyword", {{"id", Kind::U64}, {"keyword", Kind::Str}}, "None"},
        [](PyRuzoriRA& self, const Args& p) {
          ExclusiveBorrow b(self.borrow);
          const uint64_t id = p.u64(0);
          const std::string keyword = p.str(1);
          self.visit([&](auto& db) { check(db.index_keyword(id, keyword)); });
        });

  // With no arguments there is no Method table to build a signature from, so the text is written
  // out by hand in nb::sig and has to be kept in step with the name.
  t.add_plain(
      "build_text_index",
      [](PyRuzoriRA& self) {
        ExclusiveBorrow b(self.borrow);
        self.visit([](auto& db) { check(db.build_text_index()); });
      },
      nb::sig("def build_text_index(self) -> None"));

  t.add(
      Method{"create_index", {{"field", Kind::Str}}, "None"},
      [](PyRuzoriRA& self, const Args& p) {
        ExclusiveBorrow b(self.borrow);
        const std::string field = p.str(0);
        self.visit([&](auto& db) { db.create_index(field); });
      },
      "创建属性索引：对指定 payload 字段建立倒排索引，加速 MATCH/FIND 查询\n\n"
      "示例：\n"
      "```python\n"
      "db.create_index(\"name\")\n"
      "db.create_index(\"type\")\n"
      "# 之后 FIND {name: \"Alice\"} 的查询会走索引\n"
      "```");

  t.add(
      Method{"drop_index", {{"field", Kind::Str}}, "None"},
      [](PyRuzoriRA& self, const Args& p) {
        ExclusiveBorrow b(self.borrow);
        const std::string field = p.str(0);
        self.visit([&](auto& db) { db.drop_index(field); });
      },
      "删除属性索引（查询仍可用，退化为全扫描）");
}

void add_graph_methods(MethodTable& t) {
  // Only id is required. A call neighbors(7) fills slot 0 alone, and the read of depth then falls
  // back to the table's 1.
  t.add(
      Method{"neighbors",
             {{"id", Kind::U64}, {"depth", Kind::U64, 1}, {"labels", Kind::OptStrList, nullptr}},
             "list[int]"},
      [](PyRuzoriRA& self, const Args& p) {
        SharedBorrow b(self.borrow);
        const uint64_t id = p.u64(0);
        const uint64_t depth = p.u64(1);
        const auto labels = p.opt_str_list(2);
        // The ids become Python objects after visit has returned but before b is released, since b
        // lives until the lambda ends.
        return ids_to_python(self.visit([&](auto& db) { return db.neighbors(id, depth, labels); }));
      });

  // Both depths default to 1, so reachable(7) asks for direct neighbours only, while reachable(7,
  // max_depth=3) asks for depths 1 to 3.
  t.add(Method{"reachable",
               {{"id", Kind::U64},
                {"min_depth", Kind::U64, 1},
                {"max_depth", Kind::U64, 1},
                {"labels", Kind::OptStrList, nullptr},
                {"direction", Kind::Str, "outgoing"},
                {"max_visited_nodes", Kind::U64, 10000}},
               "list[ReachabilityResult]"},
        [](PyRuzoriRA& self, const Args& p) {
          SharedBorrow b(self.borrow);
          const uint64_t id = p.u64(0);
          ReachabilityConfig cfg;
          cfg.min_depth = p.u64(1);
          cfg.max_depth = p.u64(2);
          cfg.labels = p.opt_str_list(3);
          // Checked before the database is touched, so a closed one gives the same error.
          cfg.direction = parse_direction(p.str(4));
          cfg.max_visited_nodes = p.u64(5);
          // The rows are owned by this local vector, which is what allows the loop below to move
          // strings and paths out of them.
          std::vector<ReachabilityResult> rs =
              check(self.visit([&](auto& db) { return db.reachable(id, cfg); }));
          nb::list out;
          // The rows are taken by non-const reference because path and the step labels are moved
          // into the Python-facing structs. After the loop rs holds emptied values and must not be
          // read again.
          for (ReachabilityResult& r : rs) {
            PyReachabilityResult pr;
            pr.source_id = r.source_id;
            pr.target_id = r.target_id;
            pr.depth = static_cast<size_t>(r.depth);
            pr.path = std::move(r.path);
            for (ReachabilityStep& s : r.steps) {
              pr.steps.push_back(PyReachabilityStep{s.from_id, s.to_id, std::move(s.label)});
            }
            // One result object is made per row, in the order the database returned them. No rows
            // give an empty list, not None.
            out.append(nb::cast(std::move(pr)));
          }
          return out;
        });

  t.add(
      Method{"leiden_cluster",
             {{"min_community_size", Kind::U64, 3},
              {"max_iterations", Kind::U64, 15},
              {"compute_centroids", Kind::Bool, true}},
             "dict"},
      [](PyRuzoriRA& self, const Args& p) {
        SharedBorrow b(self.borrow);
        const uint64_t min_size = p.u64(0);
        const uint64_t max_iter = p.u64(1);
        const bool centroids = p.boolean(2);
        // The three settings are handed on as read, without range checks at this level. The
        // interpreter lock stays held for the whole clustering, so other Python threads wait until
        // it is done.
        ClusterResult r = check(
            self.visit([&](auto& db) { return db.leiden_cluster(min_size, max_iter, centroids); }));
        nb::dict out;
        nb::list communities;
        for (const auto& members : r.communities) communities.append(ids_to_python(members));
        nb::dict cents;
        // Centroids are keyed by their cluster number, not by position, so a missing one does not
        // shift the others. When there are none, the dict stays empty but is still stored below,
        // so callers can read all three keys without testing for them.
        for (const auto& [num, v] : r.centroids) {
          nb::list vals;
          // Widening a float to a double is exact, but the extra digits show in Python: a stored
          // 0.1f prints as 0.10000000149011612.
          for (float x : v) vals.append(nb::float_(static_cast<double>(x)));
          cents[nb::int_(num)] = vals;
        }
        out["communities"] = communities;
        out["centroids"] = cents;
        out["num_clusters"] = nb::int_(r.num_clusters);
        return out;
      },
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
