// Write methods of RuzoriRA: single writes of nodes, payloads and edges, and the batch
// inserts, which commit their whole input as one transaction. Each takes the object's
// exclusive borrow and holds the interpreter lock throughout.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/huge_pages.h"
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

// The rows of a batch, converted in order and kept in blocks of a few MiB, each given
// back as soon as its rows are copied out. The copies the transaction holds are then made
// one after another, after every payload value the store keeps: together in the heap,
// they free as one range once applied (the applier hands such ranges back), where copies
// made between the payloads would leave holes the heap could not return.
template <class T>
class StagedRows {
 public:
  // `expected`: how many rows will come, so that a small batch gets a small block.
  explicit StagedRows(size_t expected) : expected_(expected) {}
  void push(const std::vector<T>& row) {
    if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < row.size()) {
      const size_t left = expected_ > rows_.size() ? expected_ - rows_.size() : 1;
      size_t want = 0;
      if (__builtin_mul_overflow(left, row.size(), &want)) want = SIZE_MAX;
      blocks_.emplace_back();
      blocks_.back().reserve(std::max(std::min(kBlockBytes / sizeof(T), want), row.size()));
    }
    blocks_.back().insert(blocks_.back().end(), row.begin(), row.end());
    rows_.push_back(Row{blocks_.size() - 1, row.size()});
  }
  size_t size() const { return rows_.size(); }
  // f(i, row) for each row in order; the rows are gone afterwards.
  template <class F>
  void drain(F&& f) {
    size_t block = 0, at = 0;
    for (size_t i = 0; i < rows_.size(); ++i) {
      if (rows_[i].block != block) {
        Block().swap(blocks_[block]);
        block = rows_[i].block;
        at = 0;
      }
      f(i, std::span<const T>(blocks_[block].data() + at, rows_[i].len));
      at += rows_[i].len;
    }
    blocks_.clear();
    rows_.clear();
  }

 private:
  static constexpr size_t kBlockBytes = size_t{4} << 20;
  using Block = std::vector<T, HugePageAllocator<T>>;
  struct Row {
    size_t block;
    size_t len;
  };
  size_t expected_;
  std::vector<Block> blocks_;
  std::vector<Row> rows_;
};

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
        // Converting a payload may run code that empties either list: a batch that
        // shrinks is refused as a whole rather than cut short.
        auto require_lengths = [&](Py_ssize_t n) {
          if (vectors.size() != n || PyList_GET_SIZE(payloads) != n) {
            raise(PyExc_ValueError, "vectors and payloads must have the same length");
          }
        };
        const Py_ssize_t n = vectors.size();
        require_lengths(n);
        return ids_to_python(self.visit([&]<class T>(Database<T>& db) {
          if (vectors.rows_in_place<T>()) {
            // The rows are logged and stored straight from the caller's buffer, which
            // this call holds (with the interpreter lock) until the commit returns.
            TxBuilder<T> tx;
            tx.reserve(static_cast<size_t>(n));
            for (Py_ssize_t i = 0; i < n; ++i) {
              require_lengths(n);
              nb::object pl = nb::borrow(PyList_GET_ITEM(payloads, i));
              tx.insert_apart(vectors.row_in_place<T>(i), pyobject_to_json(pl.ptr()));
            }
            // The payloads ran Python code; nothing runs from here to the commit's end.
            vectors.check_unchanged();
            return check(db.commit_ops(tx.take()));
          }
          StagedRows<T> rows(static_cast<size_t>(n));
          std::vector<Json> values;
          for (Py_ssize_t i = 0; i < n; ++i) {
            require_lengths(n);
            rows.push(vectors.row<T>(i));
            nb::object pl = nb::borrow(PyList_GET_ITEM(payloads, i));
            values.push_back(pyobject_to_json(pl.ptr()));
          }
          TxBuilder<T> tx;
          tx.reserve(rows.size());
          rows.drain([&](size_t i, std::span<const T> v) {
            tx.insert(std::vector<T>(v.begin(), v.end()), std::move(values[i]));
          });
          values = {};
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
            if (vectors.rows_in_place<T>()) {
              TxBuilder<T> tx;
              tx.reserve(ids.size());
              for (size_t i = 0; i < ids.size(); ++i) {
                const auto n =
                    static_cast<size_t>(std::min(vectors.size(), PyList_GET_SIZE(payloads)));
                if (i >= n)
                  raise(PyExc_ValueError, "ids, vectors and payloads must have the same length");
                const auto at = static_cast<Py_ssize_t>(i);
                nb::object pl = nb::borrow(PyList_GET_ITEM(payloads, at));
                tx.insert_apart(vectors.row_in_place<T>(at), pyobject_to_json(pl.ptr()), ids[i]);
              }
              vectors.check_unchanged();
              check(db.commit_ops(tx.take()));
              return;
            }
            StagedRows<T> rows(ids.size());
            std::vector<Json> values;
            for (size_t i = 0; i < ids.size(); ++i) {
              const auto n =
                  static_cast<size_t>(std::min(vectors.size(), PyList_GET_SIZE(payloads)));
              if (i >= n)
                raise(PyExc_ValueError, "ids, vectors and payloads must have the same length");
              rows.push(vectors.row<T>(static_cast<Py_ssize_t>(i)));
              nb::object pl = nb::borrow(PyList_GET_ITEM(payloads, static_cast<Py_ssize_t>(i)));
              values.push_back(pyobject_to_json(pl.ptr()));
            }
            TxBuilder<T> tx;
            tx.reserve(rows.size());
            rows.drain([&](size_t i, std::span<const T> v) {
              tx.insert_with_id(ids[i], std::vector<T>(v.begin(), v.end()), std::move(values[i]));
            });
            values = {};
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
