// OQL methods of RuzoriRA. Both hold the interpreter lock throughout. oql takes a
// shared borrow, so a search hook may call it on the searching thread; the engine
// holds the store's read lock only while the executor runs, and the rows become
// Python objects after every lock is released. oql_mut takes the exclusive borrow,
// which keeps other writes of this object out between its match and its commit.

#include <string>
#include <vector>

#include "bindings/convert.h"
#include "bindings/db_object.h"
#include "bindings/results.h"

namespace ruzorira::py {

namespace {

// {"id", "payload", "num_edges"}, in that order.
nb::dict node_record(const RecordView& v) {
  nb::dict d;
  d["id"] = nb::steal(PyLong_FromUnsignedLongLong(v.id));
  d["payload"] = json_to_pyobject(v.payload);
  d["num_edges"] = nb::steal(PyLong_FromUnsignedLongLong(v.num_edges));
  return d;
}

}  // namespace

void add_query_methods(MethodTable& t) {
  t.add(
      Method{"oql", {{"query", Kind::Str}}, "list[QueryRow]"},
      [](PyRuzoriRA& self, const Args& p) {
        SharedBorrow b(self.borrow);
        const std::string text = p.str(0);
        return self.visit([&]<class T>(Database<T>& db) {
          const std::vector<RecordRow> rows = check(db.oql_records(text));
          nb::list out;
          for (const RecordRow& row : rows) {
            nb::dict d;
            for (const auto& [column, view] : row)
              d[nb::str(column.c_str(), column.size())] = node_record(view);
            out.append(nb::cast(PyQueryRow{std::move(d)}));
          }
          return out;
        });
      },
      "执行 OQL (Orvane Query Language) 统一查询\n"
      "\n"
      "支持三种入口：MATCH (图遍历) / FIND (文档过滤) / SEARCH (向量检索)\n"
      "\n"
      "示例：\n"
      "```python\n"
      "# 图遍历\n"
      "rows = db.oql('MATCH (a)-[:knows]->(b) WHERE b.age > 18 RETURN b')\n"
      "for row in rows:\n"
      "    node = row.row[\"b\"]   # {\"id\": ..., \"payload\": {...}}\n"
      "\n"
      "# 文档过滤\n"
      "rows = db.oql('FIND {type: \"event\", heat: {$gte: 0.7}} RETURN *')\n"
      "```");

  t.add(
      Method{"oql_mut", {{"query", Kind::Str}}, "dict"},
      [](PyRuzoriRA& self, const Args& p) {
        ExclusiveBorrow b(self.borrow);
        const std::string text = p.str(0);
        const MutationResult r = self.visit([&](auto& db) { return check(db.oql_mut(text)); });
        nb::dict out;
        out["affected"] = nb::steal(PyLong_FromUnsignedLongLong(r.affected));
        out["created_ids"] = ids_to_python(r.created_ids);
        return out;
      },
      "执行 OQL 写操作（CREATE / SET / DELETE / DETACH DELETE）\n"
      "\n"
      "返回 dict: {\"affected\": int, \"created_ids\": list[int]}\n"
      "\n"
      "示例：\n"
      "```python\n"
      "result = db.oql_mut('CREATE (a {name: \"Alice\", age: 30})')\n"
      "print(result[\"affected\"])      # 1\n"
      "print(result[\"created_ids\"])   # [1]\n"
      "\n"
      "db.oql_mut('MATCH (a {name: \"Alice\"}) SET a.age == 31')\n"
      "db.oql_mut('MATCH (a {name: \"Alice\"}) DELETE a')\n"
      "```");
}

}  // namespace ruzorira::py
