// Settings and upkeep methods of RuzoriRA: the sync mode, the automatic index build,
// the memory budget and reservations, compaction and migration. The setters take the
// object's exclusive borrow; estimated_memory and migrate a shared one.

#include <string>

#include <nanobind/stl/string.h>

#include "bindings/convert.h"
#include "bindings/db_object.h"

namespace ruzorira::py {

namespace {

void add_settings(MethodTable& t) {
  t.add(
      Method{"set_sync_mode", {{"mode", Kind::Str}}, "None"},
      [](PyRuzoriRA& self, const Args& p) {
        // Taken before the argument is read, so a borrow conflict is reported ahead of a bad mode.
        ExclusiveBorrow b(self.borrow);
        // An unknown mode raises here, before the database is touched, and the old mode stays in
        // force.
        const SyncMode mode = parse_sync_mode_or_raise(p.str(0));
        self.visit([&](auto& db) { db.set_sync_mode(mode); });
      },
      "运行时切换 WAL 同步模式: \"full\" / \"normal\" / \"off\"");

  t.add(Method{"set_auto_build_zevuza", {{"enabled", Kind::Bool}}, "None"},
        [](PyRuzoriRA& self, const Args& p) {
          ExclusiveBorrow b(self.borrow);
          const bool on = p.boolean(0);
          self.visit([&](auto& db) { db.set_auto_build_zevuza(on); });
        });
}

void add_capacity(MethodTable& t) {
  t.add(
      Method{"reserve_nodes", {{"additional", Kind::U64}}, "None"},
      [](PyRuzoriRA& self, const Args& p) {
        ExclusiveBorrow b(self.borrow);
        const uint64_t n = p.u64(0);
        self.visit([&](auto& db) {
          // The result is examined by hand instead of through check, because this method picks its
          // own exception types: the two capacity errors become MemoryError and other kinds
          // ValueError.
          auto r = db.reserve_nodes(n);
          if (!r.ok()) {
            const ErrorKind kind = r.error().kind();
            raise(kind == ErrorKind::CapacityRejected || kind == ErrorKind::CapacityAllocationFailed
                      ? PyExc_MemoryError
                      : PyExc_ValueError,
                  r.error().message());
          }
        });
      },
      "为后续插入主动预留额外节点容量。");

  t.add(
      Method{"set_memory_limit", {{"mb", Kind::U64, 0}}, "None"},
      [](PyRuzoriRA& self, const Args& p) {
        ExclusiveBorrow b(self.borrow);
        const uint64_t mb = p.u64(0);
        // Must come before the shift below. A value of 2^44 shifted left by 20 would wrap to 0,
        // which stands for no limit, so a huge budget would silently turn the limit off.
        if (mb > kMaxMemoryLimitMb) raise(PyExc_OverflowError, "内存上限换算字节时溢出");
        // MiB to bytes: 512 becomes 536870912. Zero stays zero.
        self.visit([&](auto& db) { db.set_memory_limit(mb << 20); });
      },
      "设置内核内存预算（MiB），0 表示不限制。");

  t.add_plain(
      "estimated_memory",
      [](PyRuzoriRA& self) {
        SharedBorrow b(self.borrow);
        return self.visit([](auto& db) { return db.estimated_memory(); });
      },
      nb::sig("def estimated_memory(self) -> int"), "查询当前估算内存占用（字节）");
}

void add_compaction(MethodTable& t) {
  // The interval is in seconds; the default of 7200 is two hours.
  t.add(Method{"enable_auto_compaction", {{"interval_secs", Kind::U64, 7200}}, "None"},
        [](PyRuzoriRA& self, const Args& p) {
          ExclusiveBorrow b(self.borrow);
          const uint64_t secs = p.u64(0);
          self.visit([&](auto& db) {
            auto r = db.enable_auto_compaction(secs);
            if (!r.ok()) {
              // A rejected argument becomes ValueError, while other failures go through the
              // general engine error mapping. raise leaves by an exception, so raise_engine is not
              // reached for InvalidInput.
              if (r.error().kind() == ErrorKind::InvalidInput) {
                raise(PyExc_ValueError, r.error().message());
              }
              raise_engine(r.error());
            }
          });
        });

  t.add_plain(
      "disable_auto_compaction",
      [](PyRuzoriRA& self) {
        ExclusiveBorrow b(self.borrow);
        self.visit([](auto& db) { db.disable_auto_compaction(); });
      },
      nb::sig("def disable_auto_compaction(self) -> None"));

  t.add_plain(
      "compact",
      [](PyRuzoriRA& self) {
        // Held until compaction returns. The interpreter lock is not released here either, so
        // other Python threads wait meanwhile.
        ExclusiveBorrow b(self.borrow);
        self.visit([](auto& db) { check(db.compact()); });
      },
      nb::sig("def compact(self) -> None"));
}

void add_migration(MethodTable& t) {
  t.add(
      Method{"migrate", {{"new_path", Kind::Str}, {"new_dim", Kind::U64}}, "list[int]"},
      [](PyRuzoriRA& self, const Args& p) {
        // Shared is enough, since the nodes and edges go to a new database at new_path and this
        // one is the source.
        SharedBorrow b(self.borrow);
        const std::string new_path = p.str(0);
        const uint64_t new_dim = p.u64(1);
        // The ids have the same type for every element type, so one conversion after visit serves
        // them all. A failed migration raises in check, and no partial id list is returned.
        return ids_to_python(
            self.visit([&](auto& db) { return check(db.migrate_to(new_path, new_dim)); }));
      },
      "维度迁移：将当前数据库的所有节点和边迁移到一个新维度的数据库。\n\n"
      "向量会被置零（因为维度变了），需要后续调用 update_vector 按节点 ID 逐个更新。\n\n"
      "返回需要更新向量的节点 ID 列表。\n\n"
      "示例：\n"
      "```python\n"
      "ids = old_db.migrate(\"new.odb\", new_dim=1536)\n"
      "new_db = ruzorira.RuzoriRA(\"new.odb\", dim=1536)\n"
      "for nid in ids:\n"
      "    new_vec = new_model.encode(new_db.get_payload(nid)[\"text\"])\n"
      "    new_db.update_vector(new_vec, nid)\n"
      "```");
}

}  // namespace

void add_settings_methods(MethodTable& t) {
  add_settings(t);
  add_capacity(t);
  add_compaction(t);
  add_migration(t);
}

}  // namespace ruzorira::py
