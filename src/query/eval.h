#pragma once
// WHERE evaluation: expressions to runtime values, comparisons, predicates. Nothing
// here fails: whatever is missing reads as Null, and a comparison with Null is false.
// The caller holds the node store's read lock.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "query/ast.h"
#include "storage/memtable.h"

namespace ruzorira {

// Variable name -> slot index, in order of first appearance in a pattern.
using VarSlots = std::vector<std::pair<std::string, size_t>>;
std::optional<size_t> find_slot(const VarSlots& slots, std::string_view var);

// The runtime value of a payload member (booleans, numbers, strings; Null otherwise).
OqlLiteral json_to_runtime(const Json& v);
// The top-level member `field` of a node's payload, or nullptr.
const Json* payload_member(const Json* payload, std::string_view field);

OqlLiteral eval_oql_expr(const OqlExpr& e, const std::vector<std::optional<uint64_t>>& bindings,
                         const VarSlots& slots, const MemTableBase& store);
OqlLiteral eval_oql_expr_single(const OqlExpr& e, uint64_t id, const MemTableBase& store);

bool compare_runtime(const OqlLiteral& left, OqlCompOp op, const OqlLiteral& right);

bool eval_predicate_env(const Predicate& p, const std::vector<std::optional<uint64_t>>& bindings,
                        const VarSlots& slots, const MemTableBase& store);
bool eval_predicate_single(const Predicate& p, uint64_t id, const MemTableBase& store);

// eval_predicate_env for a row whose only variable `var` is bound, with the payload
// members read from the store's field columns by slot: for full scans. Predicates with
// a document filter (which needs the whole payload) have none.
class SlotPredicate {
 public:
  static std::optional<SlotPredicate> make(const Predicate& p, const std::string& var,
                                           const MemTableBase& store);
  // The predicate's value with var bound to node `id`, which lives in `slot`.
  bool eval(uint64_t slot, uint64_t id) const;

  // One comparison operand, resolved once: a literal, the node id, a column, or Null
  // (a variable the row does not bind).
  struct Operand {
    enum class Kind : uint8_t { Literal, Id, Column, Null } kind = Kind::Null;
    const OqlLiteral* literal = nullptr;
    std::shared_ptr<const FieldColumn> column;
  };
  struct Leaf {
    Operand left;
    OqlCompOp op = OqlCompOp::Eq;
    Operand right;
  };

 private:
  SlotPredicate() = default;
  const Predicate* p_ = nullptr;
  std::vector<Leaf> leaves_;  // by predicate node (Compare nodes only are filled)
  // The whole predicate is an And of comparisons: they are tested in order.
  bool and_chain_ = false;
  std::vector<size_t> chain_;
};

}  // namespace ruzorira
