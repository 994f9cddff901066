// OQL write statements: bind the MATCH part with the read executor under the read
// lock, plan the changes, lower them to transaction operations and commit them as one
// batch.

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "engine/database.h"
#include "query/executor.h"
#include "query/parser.h"

namespace ruzorira {

namespace {

constexpr const char* kSetNeedsMatch = "SET requires a preceding MATCH clause";
constexpr const char* kDeleteNeedsMatch = "DELETE requires a preceding MATCH clause";
constexpr const char* kUndefinedEdgeVar = "CREATE 边引用了未定义变量 ";
// SET and DELETE act on every matched row or on none: a match beyond this many rows is
// refused rather than changed in part.
constexpr uint64_t kMutationRowLimit = 5000;
constexpr const char* kTooManyRows =
    "写语句匹配的行数超过 5000，未做任何修改 (Statement matched more than 5000 rows; nothing "
    "was changed)";

namespace mop {
template <class T>
struct CreateNode {
  std::string var;
  std::vector<T> vector;
  Json payload;
};
struct CreateEdge {
  std::string src;
  std::string dst;
  std::string label;
  uint64_t src_id = 0;
  uint64_t dst_id = 0;
  float weight = 1.0f;
};
struct SetPayload {
  uint64_t id = 0;
  Json payload;
};
struct DeleteNode {
  uint64_t id = 0;
  bool detach = false;
};
}  // namespace mop

template <class T>
using MutationOp =
    std::variant<mop::CreateNode<T>, mop::CreateEdge, mop::SetPayload, mop::DeleteNode>;

template <VectorElement T>
Result<std::vector<IdRow>> match_rows(const MutationSource& source, const MemTable<T>& store,
                                      uint64_t row_cap) {
  const OqlQuery q = build_match_query(source.pattern, source.where_clause);
  ExecuteOptions opts;
  opts.row_cap = row_cap;
  return execute_oql_ids(q, store, opts);
}

// Compact text length of a member, key and value: "key":value.
uint64_t member_text_size(uint64_t key_size, const Json& value) {
  const auto text = to_compact_json(value);
  return key_size + 1 + (text ? text->size() : 0);
}

// SET: every row and assignment that binds its variable counts as one change, and
// later assignments to a node build on the earlier ones of the statement. The store
// receives each node's final payload once: a copy per assignment would make a
// statement of k assignments to one node cost k^2 in memory and log (8000 took 2.5 GB
// and a 400 MB log). The commit would refuse an intermediate payload that is too large
// or too deep; the first such one, in row and assignment order, is planned ahead of
// the rest so that the commit refuses the statement as before.
template <class T>
void plan_set(const action::Set& set, const std::vector<IdRow>& rows, const MemTableBase& store,
              std::vector<MutationOp<T>>& ops, std::optional<uint64_t>& affected) {
  struct Planned {
    Json payload;
    uint64_t size = 0;  // compact text length, when the payload is an object
  };
  std::vector<uint64_t> key_sizes;
  std::vector<uint64_t> member_sizes;
  std::vector<bool> too_deep;
  for (const SetAssignment& a : set.assignments) {
    const auto key = to_compact_json(Json(a.field));
    key_sizes.push_back(key ? key->size() : 0);
    member_sizes.push_back(member_text_size(key_sizes.back(), a.value));
    Json wrapper = Json::object();
    wrapper[a.field] = a.value;
    too_deep.push_back(json_depth(wrapper) > kJsonMaxDepth);
  }
  absl::flat_hash_map<uint64_t, Planned> current;
  std::vector<uint64_t> order;  // nodes by first assignment
  std::optional<mop::SetPayload> refused;
  uint64_t count = 0;
  for (const IdRow& row : rows) {
    for (size_t i = 0; i < set.assignments.size(); ++i) {
      const SetAssignment& a = set.assignments[i];
      auto it = row.find(a.var);
      if (it == row.end()) continue;
      const uint64_t id = it->second.id;
      ++count;
      auto [pos, fresh] = current.try_emplace(id);
      Planned& n = pos->second;
      if (fresh) {
        const Json* p = store.get_payload(id);
        n.payload = p ? *p : Json(nullptr);
        if (n.payload.is_object()) {
          const auto text = to_compact_json(n.payload);
          n.size = text ? text->size() : 0;
        }
        order.push_back(id);
      }
      if (!n.payload.is_object()) continue;
      auto member = n.payload.find(a.field);
      if (member != n.payload.end()) {
        n.size -= member_text_size(key_sizes[i], *member);
        *member = a.value;
      } else {
        if (!n.payload.empty()) ++n.size;  // the comma
        n.payload[a.field] = a.value;
      }
      n.size += member_sizes[i];
      if (!refused && (too_deep[i] || n.size > database::kMaxPayloadBytes))
        refused = mop::SetPayload{id, n.payload};
    }
  }
  if (refused) ops.push_back(std::move(*refused));
  for (uint64_t id : order) ops.push_back(mop::SetPayload{id, std::move(current[id].payload)});
  affected = count;
}
}  // namespace

template <VectorElement T>
Result<MutationResult> Database<T>::oql_mut(std::string_view text) {
  RZ_ASSIGN_OR_RETURN(OperationGuard guard, enter_operation());
  auto parsed = parse_oql_statement(text);
  if (!parsed.ok()) return OrvaneError::query_parse(std::move(parsed).error().message);
  if (!std::holds_alternative<OqlMutation>(*parsed)) return MutationResult{};
  const OqlMutation& m = std::get<OqlMutation>(*parsed);
  if (!m.source) {
    if (std::holds_alternative<action::Set>(m.action))
      return OrvaneError::query_parse(kSetNeedsMatch);
    if (std::holds_alternative<action::Delete>(m.action))
      return OrvaneError::query_parse(kDeleteNeedsMatch);
  }

  std::vector<MutationOp<T>> ops;
  // Changes the statement counts: one per planned operation, and for SET one per row
  // and assignment that binds its variable.
  std::optional<uint64_t> affected;
  uint64_t next_id = 0;
  {
    auto store = read_or_recover(*memtable_);
    if (const auto* c = std::get_if<action::Create>(&m.action)) {
      absl::flat_hash_map<std::string, uint64_t> bound;
      if (m.source) {
        // Only the first row binds.
        RZ_ASSIGN_OR_RETURN(std::vector<IdRow> rows, match_rows(*m.source, *store, 1));
        if (!rows.empty())
          for (const auto& [var, cell] : rows.front()) bound[var] = cell.id;
      }
      for (const CreateNode& n : c->nodes) {
        if (bound.contains(n.var)) continue;
        ops.push_back(mop::CreateNode<T>{n.var, std::vector<T>(store->dim(), VectorType<T>::zero()),
                                         n.payload});
      }
      for (const CreateEdge& e : c->edges) {
        auto id_of = [&](const std::string& v) {
          auto it = bound.find(v);
          return it == bound.end() ? uint64_t{0} : it->second;
        };
        ops.push_back(mop::CreateEdge{e.src, e.dst, e.label, id_of(e.src), id_of(e.dst), e.weight});
      }
    } else {
      RZ_ASSIGN_OR_RETURN(std::vector<IdRow> rows,
                          match_rows(*m.source, *store, kMutationRowLimit + 1));
      if (rows.size() > kMutationRowLimit) return OrvaneError::query_execution(kTooManyRows);
      if (const auto* s = std::get_if<action::Set>(&m.action)) {
        plan_set(*s, rows, *store, ops, affected);
      } else {
        const auto& d = std::get<action::Delete>(m.action);
        absl::flat_hash_set<uint64_t> planned;
        for (const IdRow& row : rows)
          for (const std::string& v : d.vars) {
            auto it = row.find(v);
            if (it == row.end() || !planned.insert(it->second.id).second) continue;
            ops.push_back(mop::DeleteNode{it->second.id, d.detach});
          }
      }
    }
    next_id = store->next_id();
  }

  // Lowering.
  absl::flat_hash_map<std::string, uint64_t> created;
  uint64_t k = 0;
  for (const auto& op : ops)
    if (const auto* c = std::get_if<mop::CreateNode<T>>(&op)) {
      // Saturating: a counter at the top makes the commit refuse the taken id.
      const uint64_t id = next_id > UINT64_MAX - k ? UINT64_MAX : next_id + k;
      created.emplace(c->var, id);
      ++k;
    }
  std::vector<TxOp<T>> tx;
  absl::flat_hash_set<uint64_t> deleted;
  for (auto& op : ops) {
    if (auto* c = std::get_if<mop::CreateNode<T>>(&op)) {
      tx.push_back(
          tx::InsertWithId<T>{std::move(c->vector), std::move(c->payload), created[c->var]});
    } else if (auto* e = std::get_if<mop::CreateEdge>(&op)) {
      auto resolve = [&](uint64_t id, const std::string& var) -> Result<uint64_t> {
        if (id != 0) return id;
        auto it = created.find(var);
        if (it == created.end())
          return OrvaneError::query_execution(std::string(kUndefinedEdgeVar) + var);
        return it->second;
      };
      RZ_ASSIGN_OR_RETURN(uint64_t src, resolve(e->src_id, e->src));
      RZ_ASSIGN_OR_RETURN(uint64_t dst, resolve(e->dst_id, e->dst));
      tx.push_back(tx::Link{src, dst, std::move(e->label), e->weight});
    } else if (auto* s = std::get_if<mop::SetPayload>(&op)) {
      tx.push_back(tx::UpdatePayload{s->id, std::move(s->payload)});
    } else {
      const auto& d = std::get<mop::DeleteNode>(op);
      if (d.detach) {
        auto store = read_or_recover(*memtable_);
        for (const Edge& edge : store->get_edges(d.id))
          tx.push_back(tx::Unlink{d.id, edge.target_id});
        for (uint64_t src : store->in_neighbors(d.id))
          if (!deleted.contains(src)) tx.push_back(tx::Unlink{src, d.id});
      }
      tx.push_back(tx::Delete{d.id});
      deleted.insert(d.id);
    }
  }
  MutationResult result;
  result.affected = affected.value_or(ops.size());
  RZ_ASSIGN_OR_RETURN(result.created_ids, commit_ops(std::move(tx)));
  return result;
}

#define RZ_INSTANCE(T) template Result<MutationResult> Database<T>::oql_mut(std::string_view);
RZ_FOR_EACH_ELEMENT(RZ_INSTANCE)
#undef RZ_INSTANCE

}  // namespace ruzorira
