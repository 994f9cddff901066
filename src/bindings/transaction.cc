// The Transaction class (buffered writes committed atomically) and RuzoriRA.transaction,
// which creates one. A transaction buffers its operations in an engine TxBuilder of the
// database's element type and hands them to Database::commit_ops at commit.

#include "engine/transaction.h"

#include <cmath>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nanobind/stl/string.h>

#include "bindings/convert.h"
#include "bindings/db_object.h"
#include "bindings/results.h"

namespace ruzorira::py {

namespace {

using TxBackend = std::variant<TxBuilder<float>, TxBuilder<f16>, TxBuilder<uint64_t>>;
// A vector argument in the builder's element type (the same alternative index).
using TxVector = std::variant<std::vector<float>, std::vector<f16>, std::vector<uint64_t>>;

}  // namespace

struct PyTransaction {
  nb::object db;  // the RuzoriRA object; kept alive while the transaction lives
  std::optional<TxBackend> tx;
  // The builder's alternative in TxBackend, kept once the builder is gone, so that a
  // finished transaction still converts its vector arguments as an open one does.
  size_t element = 0;
  bool finished = false;
  BorrowFlag borrow;
};

namespace {

// ---- Transaction vectors: doubles cast by element type; u64 ints taken exactly ----

template <class T>
std::vector<T> tx_vector(PyObject* o, const char* name) {
  if (PyUnicode_Check(o) || !PySequence_Check(o)) {
    raise(PyExc_TypeError, std::string("argument '") + name + "': '" + type_name(o) +
                               "' object cannot be converted to 'Sequence'");
  }
  nb::object seq = stable_sequence(o, "expected a sequence");
  if (!seq.is_valid()) raise_for_argument(name);
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  std::vector<T> out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* e = PySequence_Fast_GET_ITEM(seq.ptr(), i);
    if constexpr (std::is_same_v<T, uint64_t>) {
      if (PyLong_Check(e)) {
        // Exact: a double would drop the low bits of words above 2^53.
        int overflow = 0;
        const long long s = PyLong_AsLongLongAndOverflow(e, &overflow);
        if (overflow < 0 || (overflow == 0 && s < 0)) {
          out.push_back(0);
        } else if (overflow == 0) {
          out.push_back(static_cast<uint64_t>(s));
        } else {
          const unsigned long long u = PyLong_AsUnsignedLongLong(e);
          if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            PyErr_Clear();
            out.push_back(UINT64_MAX);
          } else {
            out.push_back(u);
          }
        }
        continue;
      }
    }
    const double d = PyFloat_AsDouble(e);
    if (d == -1.0 && PyErr_Occurred()) raise_for_argument(name);
    if constexpr (std::is_same_v<T, uint64_t>) {
      if (std::isnan(d) || d < 0) {
        out.push_back(0);
      } else if (d >= 18446744073709551616.0) {
        out.push_back(UINT64_MAX);
      } else {
        out.push_back(static_cast<uint64_t>(d));
      }
    } else if constexpr (std::is_same_v<T, f16>) {
      out.push_back(f32_to_f16(static_cast<float>(d)));
    } else {
      out.push_back(static_cast<float>(d));
    }
  }
  return out;
}

// The vector argument, converted with the other arguments (before the finished test):
// a wrongly typed vector is refused as such whether or not the transaction is open.
TxVector take_vector(const PyTransaction& t, PyObject* o) {
  switch (t.element) {
    case 0:
      return tx_vector<float>(o, "vector");
    case 1:
      return tx_vector<f16>(o, "vector");
    default:
      return tx_vector<uint64_t>(o, "vector");
  }
}

PyRuzoriRA& tx_db(PyTransaction& t) { return nb::cast<PyRuzoriRA&>(t.db); }

void refuse_finished(const PyTransaction& t) {
  if (t.finished || !t.tx) {
    raise(PyExc_RuntimeError, "事务已结束（已提交或已回滚），不能继续添加操作");
  }
}

size_t tx_pending(const PyTransaction& t) {
  if (t.finished || !t.tx) return 0;
  return std::visit([](const auto& b) { return b.size(); }, *t.tx);
}

nb::list tx_commit(PyTransaction& t) {
  if (t.finished || !t.tx) raise(PyExc_RuntimeError, "事务已结束（已提交或已回滚），不能重复提交");
  PyRuzoriRA& db = tx_db(t);
  // The borrow comes first: a transient conflict leaves the transaction open for a retry.
  ExclusiveBorrow b(db.borrow);
  TxBackend builder = std::move(*t.tx);
  t.tx.reset();
  t.finished = true;
  std::vector<uint64_t> ids = std::visit(
      [&]<class T>(TxBuilder<T>& tx) -> std::vector<uint64_t> {
        auto* typed = std::get_if<std::unique_ptr<Database<T>>>(&db.backend);
        if (typed == nullptr) raise(PyExc_RuntimeError, "dtype 不匹配");
        return check((*typed)->commit_ops(tx.take()));
      },
      builder);
  return ids_to_python(ids);
}

using TxClass = nb::class_<PyTransaction>;

// The buffering methods: arguments converted first, then the finished test, then the
// operation appended.
void def_buffering(TxClass& c) {
  def_method(
      c, Method{"insert", {{"vector", Kind::Object}, {"payload", Kind::Object}}, "None"},
      [](PyTransaction& t, const Args& p) {
        ExclusiveBorrow b(t.borrow);
        TxVector v = take_vector(t, p.get(0));
        refuse_finished(t);
        Json payload = pyobject_to_json(p.get(1));
        std::visit(
            [&]<class T>(TxBuilder<T>& tx) {
              tx.insert(std::get<std::vector<T>>(std::move(v)), std::move(payload));
            },
            *t.tx);
      },
      "缓冲一个插入操作");

  def_method(
      c,
      Method{"insert_with_id",
             {{"id", Kind::U64}, {"vector", Kind::Object}, {"payload", Kind::Object}},
             "None"},
      [](PyTransaction& t, const Args& p) {
        ExclusiveBorrow b(t.borrow);
        const uint64_t id = p.u64(0);
        TxVector v = take_vector(t, p.get(1));
        refuse_finished(t);
        Json payload = pyobject_to_json(p.get(2));
        std::visit(
            [&]<class T>(TxBuilder<T>& tx) {
              tx.insert_with_id(id, std::get<std::vector<T>>(std::move(v)), std::move(payload));
            },
            *t.tx);
      },
      "缓冲一个带自定义 ID 的插入操作");

  def_method(
      c, Method{"link", link_params(), "None"},
      [](PyTransaction& t, const Args& p) {
        ExclusiveBorrow b(t.borrow);
        const uint64_t src = p.u64(0), dst = p.u64(1);
        std::string label = p.str(2);
        const float weight = static_cast<float>(p.f64(3));
        refuse_finished(t);
        std::visit([&](auto& tx) { tx.push(tx::Link{src, dst, std::move(label), weight}); }, *t.tx);
      },
      "缓冲一个连边操作");

  def_method(
      c, Method{"delete", {{"id", Kind::U64}}, "None"},
      [](PyTransaction& t, const Args& p) {
        ExclusiveBorrow b(t.borrow);
        const uint64_t id = p.u64(0);
        refuse_finished(t);
        std::visit([&](auto& tx) { tx.push(tx::Delete{id}); }, *t.tx);
      },
      "缓冲一个删除操作");

  def_method(
      c, Method{"unlink", unlink_params(), "None"},
      [](PyTransaction& t, const Args& p) {
        ExclusiveBorrow b(t.borrow);
        const uint64_t src = p.u64(0), dst = p.u64(1);
        std::optional<std::string> label = p.opt_str(2);
        refuse_finished(t);
        std::visit(
            [&](auto& tx) {
              if (label)
                tx.push(tx::UnlinkLabel{src, dst, std::move(*label)});
              else
                tx.push(tx::Unlink{src, dst});
            },
            *t.tx);
      },
      "缓冲一个断边操作");

  def_method(
      c, Method{"update_payload", {{"id", Kind::U64}, {"payload", Kind::Object}}, "None"},
      [](PyTransaction& t, const Args& p) {
        ExclusiveBorrow b(t.borrow);
        const uint64_t id = p.u64(0);
        refuse_finished(t);
        Json payload = pyobject_to_json(p.get(1));
        std::visit([&](auto& tx) { tx.push(tx::UpdatePayload{id, std::move(payload)}); }, *t.tx);
      },
      "缓冲一个更新 payload 操作");

  def_method(
      c, Method{"update_vector", {{"id", Kind::U64}, {"vector", Kind::Object}}, "None"},
      [](PyTransaction& t, const Args& p) {
        ExclusiveBorrow b(t.borrow);
        const uint64_t id = p.u64(0);
        TxVector v = take_vector(t, p.get(1));
        refuse_finished(t);
        std::visit(
            [&]<class T>(TxBuilder<T>& tx) {
              tx.push(tx::UpdateVector<T>{id, std::get<std::vector<T>>(std::move(v))});
            },
            *t.tx);
      },
      "缓冲一个更新向量操作");
}

void def_lifecycle(TxClass& c) {
  c.def(
      "pending_count",
      [](PyTransaction& t) {
        SharedBorrow b(t.borrow);
        return tx_pending(t);
      },
      nb::sig("def pending_count(self) -> int"), "当前事务中缓冲的操作数");

  c.def(
      "commit",
      [](PyTransaction& t) {
        ExclusiveBorrow b(t.borrow);
        return tx_commit(t);
      },
      nb::sig("def commit(self) -> list[int]"), "原子提交事务：Dry-Run 预检 + WAL-first 写入");

  c.def(
      "rollback",
      [](PyTransaction& t) {
        ExclusiveBorrow b(t.borrow);
        if (t.finished || !t.tx)
          raise(PyExc_RuntimeError, "事务已结束（已提交或已回滚），不能重复回滚");
        t.finished = true;
        t.tx.reset();
      },
      nb::sig("def rollback(self) -> None"), "回滚事务（丢弃所有缓冲操作）");

  c.def(
      "__enter__", [](nb::handle self) { return nb::borrow(self); },
      nb::sig("def __enter__(self) -> Transaction"));

  def_method(c,
             Method{"__exit__",
                    {{"exc_type", Kind::Object, nullptr},
                     {"_exc_val", Kind::Object, nullptr},
                     {"_exc_tb", Kind::Object, nullptr}},
                    "bool"},
             [](PyTransaction& t, const Args& p) {
               ExclusiveBorrow b(t.borrow);
               if (t.finished || !t.tx) return false;
               if (!p.none(0)) {
                 t.finished = true;
                 t.tx.reset();
               } else {
                 (void)tx_commit(t);
               }
               return false;
             });

  c.def("__repr__", [](PyTransaction& t) {
    SharedBorrow b(t.borrow);
    return "Transaction(pending=" + std::to_string(tx_pending(t)) +
           ", finished=" + (t.finished ? "true" : "false") + ")";
  });
}

// ---- garbage collection: a transaction holds its database ----------------------------

// A transaction kept by the database's own hook is a cycle through the database, which
// only the collector can free (and with it the database's lock and log buffer).
int tx_traverse(PyObject* self, visitproc visit, void* arg) {
#if PY_VERSION_HEX >= 0x03090000
  Py_VISIT(Py_TYPE(self));
#endif
  if (!nb::inst_ready(self)) return 0;
  Py_VISIT(nb::inst_ptr<PyTransaction>(self)->db.ptr());
  return 0;
}

// Ends the transaction (its buffer is dropped, as by a rollback) before letting go of
// the database, so that no later call reaches for it.
int tx_clear(PyObject* self) {
  if (!nb::inst_ready(self)) return 0;
  PyTransaction* t = nb::inst_ptr<PyTransaction>(self);
  t->finished = true;
  t->tx.reset();
  // Taken out of the field first and released on return, as Py_CLEAR does.
  nb::object db = std::move(t->db);
  return 0;
}

PyType_Slot kTransactionSlots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(tx_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(tx_clear)},
    {0, nullptr},
};

}  // namespace

void add_transaction_method(MethodTable& t) {
  t.add_plain(
      "transaction",
      [](PyRuzoriRA& self) -> PyTransaction {
        std::string dtype;
        {
          SharedBorrow b(self.borrow);
          dtype = self.dtype;
        }
        PyTransaction t;
        if (dtype == "f32")
          t.tx.emplace(TxBuilder<float>{});
        else if (dtype == "f16")
          t.tx.emplace(TxBuilder<f16>{});
        else if (dtype == "u64")
          t.tx.emplace(TxBuilder<uint64_t>{});
        else
          raise(PyExc_ValueError, "不支持的 dtype: " + dtype);
        t.element = t.tx->index();
        t.db = nb::find(&self);
        return t;
      },
      nb::sig("def transaction(self) -> Transaction"),
      "开启一个轻量级事务，返回 PyTransaction 对象\n\n支持上下文管理器风格：\n"
      "```python\n"
      "with db.transaction() as tx:\n"
      "    tx.insert([1.0, 0.0], {\"name\": \"Alice\"})\n"
      "    tx.link(1, 2, \"knows\")\n"
      "    # 正常退出 → 自动 commit\n"
      "    # 异常 → 自动 rollback\n"
      "```");
}

void register_transaction(nb::module_& m) {
  TxClass c(m, "Transaction",
            "Python 侧的轻量级事务对象\n"
            "操作收集在引擎的 TxBuilder 中，由引擎的 commit_ops 原子提交。\n"
            "支持上下文管理器 (with 语句)。",
            nb::type_slots(kTransactionSlots));
  c.def("__init__", [](PyTransaction*, nb::args, nb::kwargs) {
    raise(PyExc_TypeError, "No constructor defined for Transaction");
  });
  reject_copy(c, "Transaction");
  def_buffering(c);
  def_lifecycle(c);
}

}  // namespace ruzorira::py
