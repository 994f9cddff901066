/*
 * Covers two structures derived from the table's vectors: the ZeVUza index and the bit signature
 * of each slot. Index tests install an index over the live nodes, change the table directly or
 * replay a change list through zevuza_sync_changes, and then read node and dirty counts. Once more
 * than a quarter is dirty, a direct change discards the index, while a transaction rebuilds it if
 * nodes remain. Signature tests compare the table's bulk results with a plain element by element
 * reference after rebuilding, extending or refreshing. Random input uses fixed seeds, so a failure
 * repeats.
 */
#include <random>

#include <gtest/gtest.h>

#include "storage/memtable.h"
#include "storage/memtable_test_util.h"
#include "testing/log_capture.h"

namespace ruzorira {
namespace {
namespace memtable_zevuza_test {

using testing::js;
using testing::LogCapture;
using testing::seeded_vec;

using testing::build_index;

// Holds ids 1 to n in slots 0 to n - 1, each vector seeded by its id. EXPECT is used because
// ASSERT cannot return from a function that has a result.
MemTable<float> table_with(uint64_t n, uint64_t dim = 8) {
  MemTable<float> t(dim);
  for (uint64_t id = 1; id <= n; ++id)
    EXPECT_TRUE(t.insert_with_id(id, seeded_vec<float>(dim, id), js("{}")).ok());
  return t;
}

// Starting at 24 dirty of 100, the first removal makes 25, exactly a quarter, and the index stays.
// The second makes 26 and it goes. After the first removal 99 nodes are live and 25 is already
// more than a quarter of those, so the share is not taken of the live nodes.
TEST(ZevuzaUpkeep, DeleteKeepsAtAQuarterAndDiscardsPastIt) {
  LogCapture log("ruzorira::storage::memtable=debug");
  auto t = table_with(100);
  ASSERT_TRUE(t.install_zevuza(build_index(t, 24)));
  ASSERT_TRUE(t.remove(1).ok());
  ASSERT_NE(t.zevuza(), nullptr);
  EXPECT_EQ(t.zevuza()->dirty_count(), 25u);
  t.check_invariants();
  ASSERT_TRUE(t.remove(2).ok());
  EXPECT_EQ(t.zevuza(), nullptr);
  EXPECT_EQ(LogCapture::count(log.text(), memtable::kZevuzaDegradedMessage), 1);
  // Counts the log target itself, so the discard must be the only line the table logs, even at
  // debug level.
  EXPECT_EQ(LogCapture::count(log.text(), "ruzorira::storage::memtable"), 1);
  t.check_invariants();
}

// One dirty node of 4 is exactly a quarter and is kept. The fifth node makes 2 of 5, and the index
// is dropped with a message of its own, not the one used for removals.
TEST(ZevuzaUpkeep, InsertsCountDirty) {
  LogCapture log("ruzorira::storage::memtable=debug");
  auto t = table_with(3);
  ASSERT_TRUE(t.install_zevuza(build_index(t)));
  ASSERT_TRUE(t.insert_with_id(4, seeded_vec<float>(8, 4), js("{}")).ok());
  ASSERT_NE(t.zevuza(), nullptr);
  EXPECT_EQ(t.zevuza()->num_nodes(), 4u);
  EXPECT_EQ(t.zevuza()->dirty_count(), 1u);
  t.check_invariants();
  ASSERT_TRUE(t.insert_with_id(5, seeded_vec<float>(8, 5), js("{}")).ok());
  EXPECT_EQ(t.zevuza(), nullptr);
  EXPECT_EQ(LogCapture::count(log.text(), memtable::kZevuzaDirtyMessage), 1);
}

TEST(ZevuzaUpkeep, UpdateOfANodeTheIndexDoesNotHold) {
  auto t = table_with(8);
  ASSERT_TRUE(t.install_zevuza(build_index(t)));
  t.set_zevuza_suspended(true);
  // Inserted during suspension, so the table has id 9 and the index does not.
  ASSERT_TRUE(t.insert_with_id(9, seeded_vec<float>(8, 9), js("{}")).ok());
  t.set_zevuza_suspended(false);
  // With no old node to tombstone, the update just adds the vector: 9 nodes, none dirty.
  ASSERT_TRUE(t.update_vector(9, seeded_vec<float>(8, 99)).ok());
  EXPECT_EQ(t.zevuza()->num_nodes(), 9u);
  EXPECT_EQ(t.zevuza()->dirty_count(), 0u);
  // The index does hold id 1, so the old node is tombstoned and a new one added, giving 10 nodes
  // and 1 dirty.
  ASSERT_TRUE(t.update_vector(1, seeded_vec<float>(8, 100)).ok());
  EXPECT_EQ(t.zevuza()->num_nodes(), 10u);
  EXPECT_EQ(t.zevuza()->dirty_count(), 1u);
  t.check_invariants();
}

TEST(ZevuzaUpkeep, SuspendedUpkeepLeavesTheIndexAlone) {
  auto t = table_with(8);
  ASSERT_TRUE(t.install_zevuza(build_index(t)));
  t.set_zevuza_suspended(true);
  const uint64_t vv = t.vector_version();
  ASSERT_TRUE(t.insert_with_id(9, seeded_vec<float>(8, 9), js("{}")).ok());
  ASSERT_TRUE(t.remove(2).ok());
  ASSERT_TRUE(t.update_vector(3, seeded_vec<float>(8, 33)).ok());
  EXPECT_EQ(t.zevuza()->num_nodes(), 8u);
  EXPECT_EQ(t.zevuza()->dirty_count(), 0u);
  // Suspension stops index upkeep only; the insert, the removal and the update still raise the
  // version by one each.
  EXPECT_EQ(t.vector_version(), vv + 3);
  t.check_invariants();
}

TEST(ZevuzaUpkeep, TransactionPastAQuarterRebuilds) {
  LogCapture log("ruzorira::storage::memtable=info");
  auto t = table_with(8);
  ASSERT_TRUE(t.install_zevuza(build_index(t)));
  // Upkeep is off while the table changes, because the same changes are handed over afterwards as
  // a list and would otherwise be applied twice.
  t.set_zevuza_suspended(true);
  testing::VectorChanges<float> tx;
  for (uint64_t id = 9; id <= 12; ++id) {
    const auto v = seeded_vec<float>(8, id);
    ASSERT_TRUE(t.insert_with_id(id, v, js("{}")).ok());
    // The helper copies the vector, so the list stays valid after v goes out of scope.
    tx.inserted(id, v);
  }
  ASSERT_TRUE(t.link(9, 10, "a", 1).ok());
  t.set_zevuza_suspended(false);
  // Four inserts into an 8-node index make 4 of 12 dirty, a third, so the index is built anew over
  // the 12 live nodes. That resets the dirty count and leaves the signatures fresh as well.
  t.zevuza_sync_changes(tx.list());
  ASSERT_NE(t.zevuza(), nullptr);
  EXPECT_EQ(t.zevuza()->dirty_count(), 0u);
  EXPECT_EQ(t.zevuza()->num_nodes(), 12u);
  EXPECT_TRUE(t.bq_signatures_fresh());
  EXPECT_EQ(LogCapture::count(
                log.text(), "ZeVUza 索引自动构建完成 (ZeVUza index auto-built): 12 个节点，dim=8"),
            1);
  t.check_invariants();
}

TEST(ZevuzaUpkeep, TransactionWithoutAnIndexLeavesItAbsent) {
  auto t = table_with(4);
  testing::VectorChanges<float> tx;
  tx.deleted(1);
  tx.deleted(2);
  ASSERT_TRUE(t.remove(1).ok());
  ASSERT_TRUE(t.remove(2).ok());
  // Half the nodes are gone, but with no index installed there is nothing to maintain, and syncing
  // must not create one.
  t.zevuza_sync_changes(tx.list());
  EXPECT_EQ(t.zevuza(), nullptr);
}

TEST(ZevuzaUpkeep, TransactionDeletingEverythingEndsWithoutIndex) {
  auto t = table_with(4);
  ASSERT_TRUE(t.install_zevuza(build_index(t)));
  t.set_zevuza_suspended(true);
  testing::VectorChanges<float> tx;
  for (uint64_t id = 1; id <= 4; ++id) {
    ASSERT_TRUE(t.remove(id).ok());
    tx.deleted(id);
  }
  t.set_zevuza_suspended(false);
  // Everything in the index is dirty, yet no live node is left to build a new one from.
  t.zevuza_sync_changes(tx.list());
  EXPECT_EQ(t.zevuza(), nullptr);
  t.check_invariants();
}

TEST(ZevuzaUpkeep, ReinsertedIdNeverHasTwoLiveIndexNodes) {
  auto t = table_with(8);
  ASSERT_TRUE(t.install_zevuza(build_index(t)));
  // A record inserting an id the index still holds alive (an index built from an
  // older snapshot): the old node is tombstoned first.
  testing::VectorChanges<float> tx;
  tx.inserted(3, seeded_vec<float>(8, 3));
  t.zevuza_sync_changes(tx.list());
  ASSERT_NE(t.zevuza(), nullptr);
  EXPECT_EQ(t.zevuza()->num_nodes(), 9u);
  // One for the tombstoned node and one for the insert. Two of 9 is under a quarter, so the index
  // is kept and both counts can be read.
  EXPECT_EQ(t.zevuza()->dirty_count(), 2u);
  t.check_invariants();
}

// The level depends on the id alone: the two inserts use different vectors and positions and still
// agree. With 20 nodes to begin with, the three changes stay under the quarter limit, so the index
// survives the whole test.
TEST(ZevuzaUpkeep, SameIdDrawsTheSameLevel) {
  auto t = table_with(20);
  ASSERT_TRUE(t.install_zevuza(build_index(t)));
  ASSERT_TRUE(t.insert_with_id(4242, seeded_vec<float>(8, 1), js("{}")).ok());
  // New nodes are appended, so the last level belongs to the node just inserted.
  const auto first = t.zevuza()->levels().back();
  ASSERT_TRUE(t.remove(4242).ok());
  ASSERT_TRUE(t.insert_with_id(4242, seeded_vec<float>(8, 2), js("{}")).ok());
  ASSERT_NE(t.zevuza(), nullptr);
  EXPECT_EQ(t.zevuza()->levels().back(), first);
  // Repeats the draw outside the table, from the seed of the id.
  uint64_t rng = memtable::zevuza_seed(4242);
  EXPECT_EQ(ZeVUza::draw_level(rng, t.zevuza()->ml()), first);
}

TEST(ZevuzaUpkeep, WideStoresNeverKeepAnIndex) {
  // One element past 3072, the widest dimension that still supports an index, as the last check
  // shows.
  MemTable<float> t(3073);
  EXPECT_FALSE(t.zevuza_supported());
  ASSERT_TRUE(t.insert_with_id(1, std::vector<float>(3073, 1.0f), js("{}")).ok());
  // The index has the table's own dimension, so a mismatch cannot be the reason for the refusal.
  ZeVUza z(3073, ZevuzaConfig{});
  EXPECT_FALSE(t.install_zevuza(std::move(z)));
  testing::VectorChanges<float> tx;
  tx.deleted(1);
  t.zevuza_sync_changes(tx.list());
  EXPECT_EQ(t.zevuza(), nullptr);
  EXPECT_TRUE(MemTable<float>(3072).zevuza_supported());
}

// Bit k stands for element k: set when an integer is non-zero or a float is strictly positive. So
// {0, 5, 0} gives 0b10 and {-1, 0, 2.5} gives 0b100, while negative zero and NaN leave their bits
// clear.
TEST(SlotSignatures, Bits) {
  const auto u = memtable::bq_signature_of<uint64_t>(std::vector<uint64_t>{0, 5, 0});
  BqSignature want{};
  want[0] = 0b10;
  EXPECT_EQ(u, want);
  const auto f = memtable::bq_signature_of<float>(std::vector<float>{-1.0f, 0.0f, 2.5f});
  want[0] = 0b100;
  EXPECT_EQ(f, want);
  const auto n = memtable::bq_signature_of<float>(
      std::vector<float>{-0.0f, std::numeric_limits<float>::quiet_NaN(), 1.0f});
  EXPECT_EQ(n, want);
  const auto h = memtable::bq_signature_of<f16>(
      std::vector<f16>{f32_to_f16(-1), f32_to_f16(0), f32_to_f16(0.001f)});
  EXPECT_EQ(h, want);
  std::vector<float> wide(4000, 1.0f);
  const auto w = memtable::bq_signature_of<float>(wide);
  for (uint64_t word : w) EXPECT_EQ(word, ~0ull);  // 3072 bits = all 48 words, no more
}

TEST(SlotSignatures, RebuildCoversEverySlot) {
  MemTable<float> t(70);
  std::vector<float> v(70, -1.0f);
  // Element 65 falls in the second word, at bit 65 - 64 = 1, hence 0b10 in word 1 below.
  v[65] = 3.0f;
  ASSERT_TRUE(t.insert_with_id(1, v, js("{}")).ok());
  ASSERT_TRUE(t.insert_with_id(2, v, js("{}")).ok());
  ASSERT_TRUE(t.remove(1).ok());
  EXPECT_FALSE(t.bq_signatures_fresh());
  t.rebuild_bq_signatures(t.signature_slot_count());
  t.set_bq_dirty(false);
  ASSERT_EQ(t.bq_signatures().size(), 2u);
  // Slot 0 was freed and zeroed, so its signature has no bits, but it still takes up a place to
  // keep later slots aligned.
  EXPECT_EQ(t.bq_signatures().padded(0), BqSignature{});
  EXPECT_EQ(t.bq_signatures()[1][1], 0b10u);
  t.check_invariants();
}

// Bit k set when element k is positive (non-zero for integers), element by element.
template <class T>
BqSignature reference_signature(std::span<const T> v) {
  BqSignature sig{};
  // Elements past the width of the signature are ignored.
  for (size_t k = 0; k < std::min<size_t>(v.size(), 64 * kBqSignatureWords); ++k) {
    bool set = false;
    if constexpr (std::is_same_v<T, uint64_t>) {
      set = v[k] != 0;
    } else {
      // The comparison is false for NaN, both zeros and negatives, so those need no case of their
      // own.
      set = VectorType<T>::to_f32(v[k]) > 0.0f;
    }
    if (set) sig[k / 64] |= uint64_t{1} << (k % 64);
  }
  return sig;
}

TEST(SlotSignatures, MatchTheElementwiseRuleAtEveryLength) {
  std::mt19937_64 rng(7);
  const float specials[] = {0.0f,
                            -0.0f,
                            std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(),
                            -1e-30f,
                            1e-30f};
  // The lengths sit on both sides of a word boundary (63, 64, 65) and of the 3072-bit limit, where
  // handling of a partial last word or of surplus elements could go wrong.
  for (size_t dim : {1u, 63u, 64u, 65u, 127u, 200u, 3071u, 3072u, 3073u, 4100u}) {
    std::vector<float> f(dim);
    std::vector<f16> h(dim);
    std::vector<uint64_t> u(dim);
    for (size_t k = 0; k < dim; ++k) {
      f[k] = rng() % 4 == 0 ? specials[rng() % 6] : static_cast<float>(rng() % 200) - 100.0f;
      // A value as small as 1e-30 becomes zero in half precision, so its bit is set for float and
      // clear for f16. The reference therefore reads the converted values.
      h[k] = f32_to_f16(f[k]);
      u[k] = rng() % 3;
    }
    EXPECT_EQ(memtable::bq_signature_of<float>(f), reference_signature<float>(f)) << dim;
    EXPECT_EQ(memtable::bq_signature_of<f16>(h), reference_signature<f16>(h)) << dim;
    EXPECT_EQ(memtable::bq_signature_of<uint64_t>(u), reference_signature<uint64_t>(u)) << dim;
  }
}

// Enough slots for the work to be split over threads, before and after removals.
TEST(SlotSignatures, ManySlotsRebuiltAndExtendedInOrder) {
  // One full word and 6 bits of a second, so each signature ends in a partial word.
  constexpr uint64_t kDim = 70;
  MemTable<float> t(kDim);
  std::mt19937_64 rng(11);
  std::vector<float> v(kDim);
  const auto fill = [&](uint64_t from, uint64_t to) {
    for (uint64_t id = from; id < to; ++id) {
      for (float& x : v) x = static_cast<float>(rng() % 5) - 2.0f;
      ASSERT_TRUE(t.insert_with_id(id, v, js("{}")).ok());
    }
  };
  fill(1, 9000);
  // Compares slot by slot, so a signature written to the wrong slot fails even if the set of
  // signatures is right.
  const auto expect_all = [&] {
    ASSERT_EQ(t.bq_signatures().size(), t.signature_slot_count());
    for (uint64_t s = 0; s < t.signature_slot_count(); ++s) {
      const auto sv = t.vectors().get(s);
      const BqSignature want = sv ? reference_signature<float>(*sv) : BqSignature{};
      ASSERT_EQ(t.bq_signatures().padded(s), want) << s;
    }
  };
  t.rebuild_bq_signatures(t.signature_slot_count());
  t.set_bq_dirty(false);
  expect_all();
  fill(9000, 60000);
  // No slot was reused since the rebuild, so the earlier signatures still hold and only the new
  // slots need computing.
  t.extend_bq_signatures(t.signature_slot_count());
  expect_all();
  for (uint64_t id = 1; id < 60000; id += 97) ASSERT_TRUE(t.remove(id).ok());
  // Removals zero slots in the middle of the array, which extending at the end would not pick up.
  t.rebuild_bq_signatures(t.signature_slot_count());
  t.set_bq_dirty(false);
  expect_all();
  t.check_invariants();
}

// A refresh after vector changes recomputes only the changed slots while they are
// listed, and everything once the list would grow too long or the whole table was
// marked: either way every signature ends up as a rebuild would make it.
TEST(SlotSignatures, RefreshAfterChangesMatchesARebuild) {
  constexpr uint64_t kDim = 70;
  struct Case {
    const char* name;
    uint64_t updates;  // random vector updates, some slots twice
    bool mark_all;     // set_bq_dirty(true) in between
  };
  for (const Case c :
       {Case{"few", 40, false}, Case{"many", 5000, false}, Case{"few_then_all", 40, true}}) {
    SCOPED_TRACE(c.name);
    MemTable<float> t(kDim);
    std::mt19937_64 rng(5);
    std::vector<float> v(kDim);
    const auto draw = [&] {
      for (float& x : v) x = static_cast<float>(rng() % 5) - 2.0f;
    };
    for (uint64_t id = 1; id <= 9000; ++id) {
      draw();
      ASSERT_TRUE(t.insert_with_id(id, v, js("{}")).ok());
    }
    // Gives a fresh starting point, so the next refresh has only the changes below to handle. No
    // set_bq_dirty(false) is needed after it, unlike after rebuild_bq_signatures.
    t.refresh_bq_signatures();
    ASSERT_TRUE(t.bq_signatures_fresh());
    for (uint64_t k = 0; k < c.updates; ++k) {
      draw();
      // Draws from ids 1 to 9000, all still live because the removal of 17 comes later.
      ASSERT_TRUE(t.update_vector(1 + rng() % 9000, v).ok());
    }
    // Ids were given out from 1 and slots from 0, so this frees slot 16. The slot then changes
    // twice, zeroed here and filled again by the next insert, and its signature must match the
    // final vector.
    ASSERT_TRUE(t.remove(17).ok());
    draw();
    ASSERT_TRUE(t.insert_with_id(20000, v, js("{}")).ok());  // reuses slot 16
    draw();
    ASSERT_TRUE(t.insert_with_id(20001, v, js("{}")).ok());  // a new slot
    // Marking everything must win over the list of changed slots collected so far.
    if (c.mark_all) t.set_bq_dirty(true);
    EXPECT_FALSE(t.bq_signatures_fresh());
    t.refresh_bq_signatures();
    ASSERT_TRUE(t.bq_signatures_fresh());
    // The second insert added a slot, so the refresh has to grow the array as well as recompute
    // entries.
    ASSERT_EQ(t.bq_signatures().size(), t.signature_slot_count());
    for (uint64_t s = 0; s < t.signature_slot_count(); ++s) {
      const auto sv = t.vectors().get(s);
      ASSERT_EQ(t.bq_signatures().padded(s), sv ? reference_signature<float>(*sv) : BqSignature{})
          << s;
    }
    t.check_invariants();
  }
}

}  // namespace memtable_zevuza_test
}  // namespace
}  // namespace ruzorira
