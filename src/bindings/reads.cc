// Read methods of RuzoriRA: nodes, payloads, edges and counts. Each takes the object's
// shared borrow; the engine copies what it reads under its own lock, and the copies
// become Python objects after that lock is released.

#include <optional>
#include <string>
#include <vector>

#include <nanobind/stl/string.h>

#include "bindings/convert.h"
#include "bindings/db_object.h"
#include "bindings/results.h"

namespace ruzorira::py {

// Where a method takes arguments, they are converted before the borrow is taken, so a bad id
// raises its argument error even while a write holds the object, and any Python code a conversion
// runs does so outside this borrow. The borrow then lasts to the end of the handler, including the
// building of the Python result.
void add_read_methods(MethodTable& t) {
  t.add(
      Method{"get_payload", {{"id", Kind::U64}}, "object"},
      [](PyRuzoriRA& self, const Args& p) -> nb::object {
        const uint64_t id = p.u64(0);
        SharedBorrow b(self.borrow);
        std::optional<Json> j = self.visit([&](auto& db) { return db.get_payload(id); });
        // A missing node and a node whose payload is JSON null both give None, so callers who must
        // tell them apart need another call, such as `id in db`.
        if (!j || j->is_null()) return nb::none();
        return json_to_pyobject(*j);
      },
      "获取节点的 payload（不含向量，比 get() 更轻量）");

  t.add(
      Method{"get_edges", {{"id", Kind::U64}}, "list[Edge]"},
      [](PyRuzoriRA& self, const Args& p) {
        const uint64_t id = p.u64(0);
        SharedBorrow b(self.borrow);
        const std::vector<Edge> edges = self.visit([&](auto& db) { return db.get_edges(id); });
        nb::list out;
        for (const Edge& e : edges) out.append(nb::cast(PyEdge{e.target_id, e.label, e.weight}));
        return out;
      },
      "获取节点的出边列表");

  t.add(Method{"get_incoming_edges",
               {{"id", Kind::U64}, {"label", Kind::OptStr, nullptr}},
               "list[IncomingEdge]"},
        [](PyRuzoriRA& self, const Args& p) {
          const uint64_t id = p.u64(0);
          const std::optional<std::string> label = p.opt_str(1);
          SharedBorrow b(self.borrow);
          // lv only points into label, which therefore has to stay alive until the engine call
          // returns. None or an omitted label leaves lv without a value, whereas "" gives it an
          // empty view, so the engine can tell the two apart.
          std::optional<std::string_view> lv;
          if (label) lv = *label;
          std::vector<IncomingEdge> edges =
              self.visit([&](auto& db) { return db.get_incoming_edges(id, lv); });
          nb::list out;
          for (auto& e : edges) {
            out.append(nb::cast(PyIncomingEdge{e.source_id, e.target_id, e.label, e.weight}));
          }
          return out;
        });

  t.add(Method{"get", {{"id", Kind::U64}}, "NodeView | None"},
        [](PyRuzoriRA& self, const Args& p) -> nb::object {
          const uint64_t id = p.u64(0);
          SharedBorrow b(self.borrow);
          // The element type is named as T because both NodeView<T> and vector_to_python<T> need
          // it.
          return self.visit([&]<class T>(Database<T>& db) -> nb::object {
            std::optional<NodeView<T>> node = db.get(id);
            if (!node) return nb::none();
            PyNodeView view;
            view.id = node->id;
            view.vector = vector_to_python<T>(node->vector);
            view.payload = json_to_pyobject(node->payload);
            for (const Edge& e : node->edges) {
              view.edges.push_back(PyEdge{e.target_id, e.label, e.weight});
            }
            // Taken from the list just built, so it equals len(view.edges): three edges give 3.
            view.num_edges = view.edges.size();
            return nb::cast(std::move(view));
          });
        });

  t.add_plain(
      "node_count",
      [](PyRuzoriRA& self) {
        SharedBorrow b(self.borrow);
        return self.visit([](auto& db) { return db.node_count(); });
      },
      nb::sig("def node_count(self) -> int"));

  t.add_plain(
      "dim",
      [](PyRuzoriRA& self) {
        SharedBorrow b(self.borrow);
        return self.visit([](auto& db) { return db.dim(); });
      },
      nb::sig("def dim(self) -> int"));

  t.add_plain(
      "all_node_ids",
      [](PyRuzoriRA& self) {
        SharedBorrow b(self.borrow);
        return ids_to_python(self.visit([](auto& db) { return db.all_node_ids(); }));
      },
      nb::sig("def all_node_ids(self) -> list[int]"), "获取所有活跃节点的 ID 列表");

  // Python also uses __len__ for truth testing when a class has no __bool__, in which case an
  // object with zero nodes is false in `if db:`.
  t.add_plain("__len__", [](PyRuzoriRA& self) {
    SharedBorrow b(self.borrow);
    return self.visit([](auto& db) { return db.node_count(); });
  });

  t.add_plain(
      "__contains__",
      [](PyRuzoriRA& self, nb::handle id_obj) {
        // The operand comes as a bare handle, not through Args, so it is converted here by hand. A
        // value that cannot be an id raises instead of giving False: `-1 in db` is an
        // OverflowError and `"x" in db` a TypeError.
        const uint64_t id = to_u64(id_obj.ptr(), "id");
        SharedBorrow b(self.borrow);
        return self.visit([&](auto& db) { return db.contains(id); });
      },
      nb::sig("def __contains__(self, id) -> bool"));
}

}  // namespace ruzorira::py
