// Write methods of RuzoriRA: single writes of nodes, payloads and edges, and the batch
// inserts, which commit their whole input as one transaction. Each takes the object's
// exclusive borrow and holds the interpreter lock throughout.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "bindings/convert.h"
#include "bindings/db_object.h"
#include "engine/transaction.h"

namespace ruzorira::py {

namespace {

// The batch inserts take their payloads as lists only.
void require_list(PyObject* o, const char* name) {
  if (!PyList_Check(o)) {
    raise(PyExc_TypeError,
          std::string("argument '") + name + "': '" + type_name(o) + "' object is not a list");
  }
}

void add_single_writes(MethodTable& t) {
  t.add(Method{"insert", {{"vector", Kind::Object}, {"payload", Kind::Object}}, "int"},
        [](PyRuzoriRA& self, const Args& p) -> uint64_t {
          ExclusiveBorrow b(self.borrow);
          Json payload = pyobject_to_json(p.get(1));
          return self.visit([&]<class T>(Database<T>& db) {
            std::vector<T> v = vector_from_python<T>(p.get(0));
            return check(db.insert(v, std::move(payload)));
          });
        });

  t.add(Method{"insert_with_id",
               {{"id", Kind::U64}, {"vector", Kind::Object}, {"payload", Kind::Object}},
               "None"},
        [](PyRuzoriRA& self, const Args& p) {
          const uint64_t id = p.u64(0);
          ExclusiveBorrow b(self.borrow);
          Json payload = pyobject_to_json(p.get(2));
          self.visit([&]<class T>(Database<T>& db) {
            std::vector<T> v = vector_from_python<T>(p.get(1));
            check(db.insert_with_id(id, v, std::move(payload)));
          });
        });

  t.add(Method{"link", link_params(), "None"}, [](PyRuzoriRA& self, const Args& p) {
    const uint64_t src = p.u64(0);
    const uint64_t dst = p.u64(1);
    const std::string label = p.str(2);
    const float weight = p.f32(3);
    ExclusiveBorrow b(self.borrow);
    self.visit([&](auto& db) { check(db.link(src, dst, label, weight)); });
  });

  t.add(Method{"delete", {{"id", Kind::U64}}, "None"}, [](PyRuzoriRA& self, const Args& p) {
    const uint64_t id = p.u64(0);
    ExclusiveBorrow b(self.borrow);
    self.visit([&](auto& db) { check(db.remove(id)); });
  });

  t.add(Method{"unlink", unlink_params(), "None"}, [](PyRuzoriRA& self, const Args& p) {
    const uint64_t src = p.u64(0);
    const uint64_t dst = p.u64(1);
    const std::optional<std::string> label = p.opt_str(2);
    ExclusiveBorrow b(self.borrow);
    self.visit([&](auto& db) {
      if (label)
        check(db.unlink_label(src, dst, *label));
      else
        check(db.unlink(src, dst));
    });
  });

  t.add(Method{"update_payload", {{"id", Kind::U64}, {"payload", Kind::Object}}, "None"},
        [](PyRuzoriRA& self, const Args& p) {
          const uint64_t id = p.u64(0);
          ExclusiveBorrow b(self.borrow);
          Json payload = pyobject_to_json(p.get(1));
          self.visit([&](auto& db) { check(db.update_payload(id, std::move(payload))); });
        });

  t.add(
      Method{"patch_payload", {{"id", Kind::U64}, {"patch", Kind::Object}}, "None"},
      [](PyRuzoriRA& self, const Args& p) {
        const uint64_t id = p.u64(0);
        ExclusiveBorrow b(self.borrow);
        Json patch = pyobject_to_json(p.get(1));
        self.visit([&](auto& db) { check(db.patch_payload(id, std::move(patch))); });
      },
      "部分更新节点 Payload（$set / $inc / $unset）\n\n只修改指定字段，其他字段保持不变。\n\n示例：\n"
      "```python\n"
      "db.patch_payload(1, {\"$set\": {\"name\": \"Alice\"}})\n"
      "db.patch_payload(1, {\"$inc\": {\"visits\": 1}})\n"
      "db.patch_payload(1, {\"$unset\": {\"old_field\": True}})\n"
      "db.patch_payload(1, {\"name\": \"Bob\"})  # 简写，等价于 $set\n"
      "```");

  t.add(Method{"update_vector", {{"vector", Kind::Object}, {"id", Kind::U64}}, "None"},
        [](PyRuzoriRA& self, const Args& p) {
          const uint64_t id = p.u64(1);
          ExclusiveBorrow b(self.borrow);
          self.visit([&]<class T>(Database<T>& db) {
            std::vector<T> v = vector_from_python<T>(p.get(0));
            check(db.update_vector(id, v));
          });
        });
}

void add_batch_writes(MethodTable& t) {
  t.add(
      Method{"batch_insert", {{"vectors", Kind::Object}, {"payloads", Kind::Object}}, "list[int]"},
      [](PyRuzoriRA& self, const Args& p) {
        ExclusiveBorrow b(self.borrow);
        BatchVectors vectors(p.get(0), "vectors");
        PyObject* payloads = p.get(1);
        require_list(payloads, "payloads");
        if (vectors.size() != PyList_GET_SIZE(payloads)) {
          raise(PyExc_ValueError, "vectors and payloads must have the same length");
        }
        return ids_to_python(self.visit([&]<class T>(Database<T>& db) {
          TxBuilder<T> tx;
          for (Py_ssize_t i = 0; i < vectors.size() && i < PyList_GET_SIZE(payloads); ++i) {
            nb::object pl = nb::borrow(PyList_GET_ITEM(payloads, i));
            std::vector<T> vec = vectors.row<T>(i);
            tx.insert(vec, pyobject_to_json(pl.ptr()));
          }
          return check(db.commit_ops(tx.take()));
        }));
      });

  t.add(Method{"batch_insert_with_ids",
               {{"ids", Kind::U64List}, {"vectors", Kind::Object}, {"payloads", Kind::Object}},
               "None"},
        [](PyRuzoriRA& self, const Args& p) {
          const std::vector<uint64_t> ids = p.u64_list(0);
          ExclusiveBorrow b(self.borrow);
          BatchVectors vectors(p.get(1), "vectors");
          PyObject* payloads = p.get(2);
          require_list(payloads, "payloads");
          if (static_cast<size_t>(vectors.size()) != ids.size() ||
              PyList_GET_SIZE(payloads) != vectors.size()) {
            raise(PyExc_ValueError, "ids, vectors and payloads must have the same length");
          }
          self.visit([&]<class T>(Database<T>& db) {
            TxBuilder<T> tx;
            for (size_t i = 0; i < ids.size(); ++i) {
              const auto n =
                  static_cast<size_t>(std::min(vectors.size(), PyList_GET_SIZE(payloads)));
              if (i >= n)
                raise(PyExc_ValueError, "ids, vectors and payloads must have the same length");
              nb::object pl = nb::borrow(PyList_GET_ITEM(payloads, static_cast<Py_ssize_t>(i)));
              std::vector<T> vec = vectors.row<T>(static_cast<Py_ssize_t>(i));
              tx.insert_with_id(ids[i], vec, pyobject_to_json(pl.ptr()));
            }
            check(db.commit_ops(tx.take()));
          });
        });
}

}  // namespace

void add_write_methods(MethodTable& t) {
  add_single_writes(t);
  add_batch_writes(t);
}

}  // namespace ruzorira::py
