/*
 * Tests that index files save, load and get refused as expected, comparing indexes by bytes,
 * fields and search results. One builder inserts node by node and the other builds in bulk, both
 * with a repeated id and deleted nodes; save_bytes writes an index to a temporary directory, and
 * load_bytes parses bytes straight from memory. The damage tests cut or patch a saved image at
 * computed offsets: a 52-byte header, signatures, layer 0 rows, tombstones, ids, slots, node
 * levels, then a layer count and variable-length upper layers. A section's offset depends on the
 * sizes before it, so a format change must be carried into these sums. Error texts are mostly
 * compared in full, which also pins the order of the loader's checks.
 */
#include <algorithm>
#include <cstring>
#include <functional>
#include <numeric>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "index/zevuza.h"
#include "index/zevuza_format.h"
#include "index/zevuza_testing.h"
#include "testing/fault_fs.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace ruzorira {
namespace {
namespace zevuza_file_test {

using testing::clustered;
namespace zf = zevuza_format;

// An incremental index with several layers, tombstones and a repeated id.
ZeVUza incremental(size_t n, size_t dim) {
  ZeVUza z(dim, ZevuzaConfig{});
  const auto data = clustered(n, dim, 17);
  for (size_t i = 0; i < n; ++i) {
    // The last node takes id 3 again, so n must be above 4 for this to be a second node with that
    // id; with n = 40, nodes 3 and 39 share it.
    const uint64_t id = i == n - 1 ? 3 : i;
    // The seed mixes in i as well as the id, so the two nodes with id 3 start from different
    // random states. Fixed seeds make the index the same on every run.
    uint64_t rng = id * 0x9e3779b97f4a7c15ULL + i;
    // Slots are 2 * i, so a mix-up of slot, node number and id shows up in comparisons.
    EXPECT_TRUE(z.insert(std::span<const float>(data).subspan(i * dim, dim), id, 2 * i, rng));
  }
  z.soft_delete(5);
  z.soft_delete(3);  // the newest node of the repeated id
  return z;
}

// Builds the index in one batch instead of by inserts. Ids and slots equal the node number, except
// that the last node repeats id 1; n must be above 7 so that the id deleted at the end exists.
ZeVUza bulk(size_t n, size_t dim) {
  ZeVUza z(dim, ZevuzaConfig{});
  const auto data = clustered(n, dim, 18);
  std::vector<uint64_t> ids(n), slots(n);
  std::iota(ids.begin(), ids.end(), 0);
  std::iota(slots.begin(), slots.end(), 0);
  ids[n - 1] = 1;
  EXPECT_TRUE(z.batch_build_experimental_v2(data, ids, slots));
  z.soft_delete(7);
  return z;
}

// Saves under the given name and returns what reached the disk. The file stays in the directory,
// so a test can load it again by name, and a second save under that name replaces it.
std::string save_bytes(const ZeVUza& z, const testing::TempDir& dir, const std::string& name) {
  const auto path = dir.file(name);
  EXPECT_TRUE(z.save_to_file(path, default_fs()).ok());
  return *read_whole_file(path, default_fs());
}

// Parses an image without touching the file system, so a test can damage the bytes in memory
// first. The cast only changes the character type; the size is passed along because the data may
// hold zero bytes.
IoResult<ZeVUza> load_bytes(const std::string& bytes) {
  return ZeVUza::from_file_bytes(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

TEST(ZevuzaFileTest, EmptyIndexIs56Bytes) {
  testing::TempDir dir;
  const ZeVUza z(100, ZevuzaConfig{});
  const auto bytes = save_bytes(z, dir, "e.zevuza");
  // The 52-byte header plus a 4-byte upper layer count of zero. The per-node sections take no
  // space when there are no nodes.
  ASSERT_EQ(bytes.size(), 56u);
  EXPECT_EQ(bytes.substr(0, 4), "VURE");
  auto back = ZeVUza::load_from_file(dir.file("e.zevuza"), default_fs());
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->num_nodes(), 0u);
  EXPECT_EQ(back->dim(), 100u);
  // A word covers 64 components, so 100 of them need two words.
  EXPECT_EQ(back->bq().words_per_vec(), 2u);
  EXPECT_EQ(back->m0(), 32u);
  EXPECT_FLOAT_EQ(back->alpha(), 1.2f);
}

TEST(ZevuzaFileTest, RoundTripKeepsSearchesAndBytes) {
  testing::TempDir dir;
  const size_t dim = 96;
  const auto query_data = clustered(20, dim, 99);
  const std::span<const float> queries(query_data);
  // The same checks run on both builders because they produce different graphs and repeat
  // different ids.
  for (const auto& z : {incremental(400, dim), bulk(400, dim)}) {
    const auto first = save_bytes(z, dir, "a.zevuza");
    auto loaded = ZeVUza::load_from_file(dir.file("a.zevuza"), default_fs());
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    // Saving what was loaded must reproduce the file exactly, so nothing written may depend on how
    // the index came into memory.
    EXPECT_EQ(save_bytes(*loaded, dir, "b.zevuza"), first);
    EXPECT_EQ(loaded->tombstones(), z.tombstones());
    EXPECT_EQ(loaded->upper(), z.upper());
    EXPECT_EQ(loaded->levels(), z.levels());
    // The file stores ids by node and no id map, so loading has to rebuild the map. The repeated
    // id is the delicate part: the rebuilt map must pick the same node as the original did.
    EXPECT_EQ(loaded->id_to_node(), z.id_to_node());
    EXPECT_EQ(loaded->dirty_count(), z.dirty_count());
    EXPECT_TRUE(testing::same_index(*loaded, z));
    for (size_t q = 0; q < 20; ++q) {
      const auto query = queries.subspan(q * dim, dim);
      EXPECT_EQ(loaded->search(query, 40), z.search(query, 40));
    }
    // Later inserts work on the loaded index as on the saved one.
    ZeVUza a = z, b = *loaded;
    // Equal seeds are needed here: an insert draws from the random state, and different draws
    // could give the new node different levels and so different files.
    uint64_t r1 = 77, r2 = 77;
    ASSERT_TRUE(a.insert(queries.subspan(0, dim), 5000, 1, r1));
    ASSERT_TRUE(b.insert(queries.subspan(0, dim), 5000, 1, r2));
    EXPECT_EQ(save_bytes(a, dir, "c.zevuza"), save_bytes(b, dir, "d.zevuza"));
  }
}

// Compact rows (what a build, a load or inserts from empty give) and counted rows (the
// file's, held when a loaded row is longer than m0) are the same index: the same
// neighbours, searches and file bytes, before and after inserts.
TEST(ZevuzaFileTest, CompactAndCountedRowsAreTheSameIndex) {
  testing::TempDir dir;
  const size_t dim = 96;
  const auto query_data = clustered(30, dim, 98);
  const std::span<const float> queries(query_data);
  for (const auto& z0 : {incremental(300, dim), bulk(300, dim)}) {
    ZeVUza z = z0;
    ASSERT_TRUE(z.l0_compact());
    // A compact row has m0 entries and no count: 300 nodes at m0 = 32 make 9600 entries.
    EXPECT_EQ(z.l0().size(), z.num_nodes() * z.m0());
    ZeVUza w = z;
    // Converts the copy to counted rows in place, without needing a loaded file that has an
    // overlong row.
    testing::ZevuzaAccess::widen(w);
    ASSERT_FALSE(w.l0_compact());
    // A counted row is one count followed by room for 2 * m0 neighbours, 65 entries at m0 = 32, so
    // 300 nodes take 19500.
    EXPECT_EQ(w.l0().size(), z.num_nodes() * (2 * z.m0() + 1));
    // Compares z and w in their current state, so the same lambda serves before and after the
    // inserts. An ASSERT in it returns from the lambda alone; the test itself carries on.
    auto agree = [&](const char* when) {
      EXPECT_EQ(testing::check_invariants(w, w.m0(), testing::Reach::NotChecked), "") << when;
      EXPECT_EQ(testing::check_invariants(z, z.m0(), testing::Reach::NotChecked), "") << when;
      ASSERT_EQ(z.num_nodes(), w.num_nodes());
      for (uint32_t i = 0; i < z.num_nodes(); ++i) {
        const auto a = z.l0_neighbors(i), b = w.l0_neighbors(i);
        // Order matters as well as membership: the four-iterator form also fails on different
        // lengths, and a changed order would change the saved bytes.
        ASSERT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end())) << when << " " << i;
      }
      EXPECT_EQ(z.reachable_nodes(), w.reachable_nodes()) << when;
      EXPECT_EQ(z.stats().avg_l0_degree, w.stats().avg_l0_degree) << when;
      for (size_t q = 0; q < 10; ++q) {
        const auto query = queries.subspan(q * dim, dim);
        EXPECT_EQ(z.search(query, 40), w.search(query, 40)) << when;
        EXPECT_EQ(z.search_nodes(query, 40), w.search_nodes(query, 40)) << when;
      }
      const std::string bytes = save_bytes(z, dir, "z.zevuza");
      EXPECT_EQ(save_bytes(w, dir, "w.zevuza"), bytes) << when;
      // Either file loads compact, the same index as the compact one.
      auto loaded = load_bytes(bytes);
      ASSERT_TRUE(loaded.ok());
      EXPECT_TRUE(testing::same_index(*loaded, z)) << when;
    };
    agree("as built");
    // Vectors 0 to 9 serve as queries in agree and 10 to 29 are inserted here, so the queries are
    // never stored vectors from this set.
    for (size_t i = 10; i < 30; ++i) {
      uint64_t r1 = 31 * i, r2 = 31 * i;
      ASSERT_TRUE(z.insert(queries.subspan(i * dim, dim), 7000 + i, 3 * i, r1));
      ASSERT_TRUE(w.insert(queries.subspan(i * dim, dim), 7000 + i, 3 * i, r2));
      // Equal states after the insert show that both layouts consumed the same random draws. A
      // difference here would make later inserts diverge for reasons unrelated to the rows.
      ASSERT_EQ(r1, r2);
    }
    // Inserting must not switch the layout: the compact index stays compact and the widened one
    // stays counted.
    EXPECT_TRUE(z.l0_compact());
    EXPECT_FALSE(w.l0_compact());
    agree("after inserts");
  }
}

// A file whose row is longer than m0 loads with counted rows and saves the same bytes;
// inserts then work on it as on any index.
TEST(ZevuzaFileTest, ARowLongerThanM0LoadsCounted) {
  testing::TempDir dir;
  const size_t n = 120, dim = 64;
  const ZeVUza z = bulk(n, dim);
  std::string bytes = save_bytes(z, dir, "l.zevuza");
  // The factor 1 is the words per signature at dim = 64. Layer 0 thus starts at 52 + 16 * 120 =
  // 1972, after two 8-byte words for each node.
  const size_t s = 2 * z.m0() + 1, l0_at = 52 + 16 * n * 1;
  const uint32_t node = 4;
  std::vector<uint32_t> nbs(z.l0_neighbors(node).begin(), z.l0_neighbors(node).end());
  // Pads the real list to m0 + 3 = 35 neighbours with the lowest node numbers not yet in it. The
  // node itself and duplicates are skipped so that the row stays valid apart from its length.
  for (uint32_t v = 0; nbs.size() < z.m0() + 3; ++v) {
    if (v != node && std::find(nbs.begin(), nbs.end(), v) == nbs.end()) nbs.push_back(v);
  }
  const uint32_t count = static_cast<uint32_t>(nbs.size());
  // Rows have a fixed width, so node 4 starts at 1972 + 4 * 4 * 65 = 3012. The count goes there
  // and the neighbours follow 4 bytes later; no other section moves.
  std::memcpy(bytes.data() + l0_at + 4 * node * s, &count, 4);
  std::memcpy(bytes.data() + l0_at + 4 * (node * s + 1), nbs.data(), 4 * nbs.size());
  auto loaded = load_bytes(bytes);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_FALSE(loaded->l0_compact());
  EXPECT_EQ(loaded->l0_stride(), s);
  const auto got = loaded->l0_neighbors(node);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), nbs.begin(), nbs.end()));
  // One long row changes the layout of the whole index, so the untouched rows are checked to have
  // kept their neighbours too.
  for (uint32_t i = 0; i < n; ++i) {
    if (i == node) continue;
    const auto a = z.l0_neighbors(i), b = loaded->l0_neighbors(i);
    ASSERT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end())) << i;
  }
  EXPECT_EQ(save_bytes(*loaded, dir, "m.zevuza"), bytes);
  // Passes s - 1 = 64, the most neighbours a counted row can hold, because m0 = 32 would be too
  // small for the 35 in the patched row.
  EXPECT_EQ(testing::check_invariants(*loaded, s - 1, testing::Reach::NotChecked), "");

  // Inserts go into a copy, leaving the loaded index as it was.
  ZeVUza a = *loaded;
  const auto more = clustered(20, dim, 41);
  for (size_t i = 0; i < 20; ++i) {
    uint64_t rng = 7 * i;
    ASSERT_TRUE(a.insert(std::span<const float>(more).subspan(i * dim, dim), 900 + i, i, rng));
  }
  EXPECT_FALSE(a.l0_compact());
  EXPECT_EQ(testing::check_invariants(a, s - 1, testing::Reach::NotChecked), "");
  const std::string after = save_bytes(a, dir, "n.zevuza");
  auto again = load_bytes(after);
  ASSERT_TRUE(again.ok());
  // The layout that this second load chooses is not asserted; the bytes and the searches have to
  // agree either way.
  EXPECT_EQ(save_bytes(*again, dir, "o.zevuza"), after);
  for (size_t q = 0; q < 10; ++q) {
    const auto query = std::span<const float>(more).subspan(q * dim, dim);
    EXPECT_EQ(again->search(query, 30), a.search(query, 30));
  }
}

// Covers the steps of a save through a file system that records the paths of its calls: the data
// goes to a .tmp name first, the directory is synced, and no .tmp file is left afterwards.
TEST(ZevuzaFileTest, SaveWritesThroughTmpAndSyncsTheDirectory) {
  testing::TempDir dir;
  const ZeVUza z = incremental(50, 16);
  testing::FaultFs fs;
  const auto path = dir.file("x.odb.zevuza");
  ASSERT_TRUE(z.save_to_file(path, fs).ok());
  const auto opened = fs.paths_of(testing::FsOp::Open);
  ASSERT_FALSE(opened.empty());
  EXPECT_EQ(opened[0], dir.file("x.odb.zevuza.tmp"));
  const auto synced = fs.paths_of(testing::FsOp::Fsync);
  // Syncing the directory is what makes a new or renamed entry in it durable; syncing the file's
  // contents alone does not promise that.
  EXPECT_NE(std::find(synced.begin(), synced.end(), dir.path()), synced.end());
  EXPECT_FALSE(*default_fs().exists(dir.file("x.odb.zevuza.tmp")));

  // A failing temporary file leaves the existing index untouched.
  const auto before = *read_whole_file(path, default_fs());
  testing::FaultFs failing;
  // The first open is that of the temporary file, so the save fails before it has written
  // anything.
  failing.fail_nth(testing::FsOp::Open, 1, EIO);
  // A different number of nodes gives a different file, so a wrongly replaced target would show up
  // in the byte comparison.
  const ZeVUza other = incremental(20, 16);
  const auto r = other.save_to_file(path, failing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, EIO);
  EXPECT_EQ(*read_whole_file(path, default_fs()), before);

  // Names without an extension get one appended.
  testing::FaultFs plain;
  ASSERT_TRUE(z.save_to_file(dir.file("noext"), plain).ok());
  EXPECT_EQ(plain.paths_of(testing::FsOp::Open)[0], dir.file("noext.zevuza.tmp"));
}

TEST(ZevuzaFileTest, SaveAndLoadLogAtInfo) {
  testing::TempDir dir;
  // The capture has to exist before the save and load below, or their messages would be missed.
  testing::LogCapture cap("info");
  const ZeVUza z = incremental(30, 16);
  ASSERT_TRUE(z.save_to_file(dir.file("l.zevuza"), default_fs()).ok());
  ASSERT_TRUE(ZeVUza::load_from_file(dir.file("l.zevuza"), default_fs()).ok());
  const auto text = cap.text();
  EXPECT_NE(text.find(fmt::format(
                "ZeVUza 索引已持久化 (ZeVUza index persisted)：30 个节点，dim=16，max_level={}",
                z.max_level())),
            std::string::npos)
      << text;
  // Deleted nodes still count among the 30; the two tombstones come from ids 5 and 3 in the
  // builder.
  EXPECT_NE(text.find(fmt::format("ZeVUza 索引从磁盘加载完成 (ZeVUza index loaded from disk)：30 "
                                  "个节点，dim=16，max_level={}，tombstone=2",
                                  z.max_level())),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("ruzorira::index::zevuza"), std::string::npos);
}

// Overwrites four bytes in place and never grows the string, so off + 4 must not pass its end.
// memcpy avoids an unaligned access, and the value is written in the machine's own byte order,
// which must match the file's.
void put_u32(std::string& b, size_t off, uint32_t v) { std::memcpy(b.data() + off, &v, 4); }
uint32_t get_u32(const std::string& b, size_t off) {
  uint32_t v;
  std::memcpy(&v, b.data() + off, 4);
  return v;
}

TEST(ZevuzaFileTest, TruncationReportsTheSectionItFellIn) {
  testing::TempDir dir;
  const ZeVUza z = incremental(40, 70);  // two words per plane, several upper layers
  // The cuts below reach into the first upper layer, so there has to be one.
  ASSERT_GE(z.upper().size(), 1u);
  const auto full = save_bytes(z, dir, "t.zevuza");
  const size_t n = 40, w = 2, s = 2 * z.m0() + 1;  // the file's row
  // For 40 nodes with two words per plane the signatures take 16 * 40 * 2 = 1280 bytes and end at
  // 1332. Layer 0 then takes 4 * 40 * 65 = 10400 and ends at 11732.
  const size_t planes = 52 + 16 * n * w;
  const size_t l0_end = planes + 4 * n * s;
  const size_t tomb_end = l0_end + n;
  const size_t ids_end = tomb_end + 8 * n;
  const size_t slots_end = ids_end + 8 * n;
  const size_t levels_end = slots_end + n;
  // The 4-byte layer count lies between the levels and the first layer, and the layer's own 4-byte
  // node count precedes its lists. With the sizes above, the levels end at 12452, the layer starts
  // at 12456 and its first list at 12460.
  const size_t first_layer = levels_end + 4;
  const size_t first_list = first_layer + 4;
  // Pairs a length with the error expected when the file is cut there. A cut exactly at a
  // section's end blames the next section, while a cut one byte earlier blames that section
  // itself.
  const std::pair<size_t, const char*> cases[] = {
      {0, "ZeVUza 文件太小 (ZeVUza file too small)"},
      {51, "ZeVUza 文件太小 (ZeVUza file too small)"},
      {52, "BQ 签名数据不完整 (BQ signature data incomplete)"},
      {planes - 1, "BQ 签名数据不完整 (BQ signature data incomplete)"},
      {planes, "Layer0 数据不完整 (Layer0 data incomplete)"},
      {l0_end - 3, "Layer0 数据不完整 (Layer0 data incomplete)"},
      {tomb_end - 1, "Tombstone 数据不完整 (Tombstone data incomplete)"},
      {ids_end - 1, "IDs 数据不完整 (IDs data incomplete)"},
      {slots_end - 7, "SlotIndices 数据不完整 (SlotIndices data incomplete)"},
      {levels_end - 1, "NodeMaxLayer 数据不完整 (NodeMaxLayer data incomplete)"},
      {levels_end + 3, "Upper Layers header 不完整 (Upper Layers header incomplete)"},
      {first_layer + 2, "Upper layer 节点数不完整 (Upper layer node count incomplete)"},
      {first_list + 1, "Upper adj 度数不完整 (Upper adj degree incomplete)"},
      {full.size() - 1, nullptr},  // inside the last list or its degree
  };
  for (const auto& [len, want] : cases) {
    const auto r = load_bytes(full.substr(0, len));
    ASSERT_FALSE(r.ok()) << len;
    if (want) {
      EXPECT_EQ(r.error().message(), want) << len;
    } else {
      // Whether the last node has neighbours decides if the missing byte belongs to a list or to a
      // degree, so only the common start of the two messages is checked.
      EXPECT_TRUE(r.error().message().rfind("Upper adj", 0) == 0) << r.error().message();
    }
  }
  // Every other cut fails too, and nothing crashes.
  for (size_t len = 0; len < full.size(); len += 7) {
    EXPECT_FALSE(load_bytes(full.substr(0, len)).ok()) << len;
  }
  // A list cut short of its degree.
  {
    std::string b = full;
    // Find the first non-empty list of layer 1 and cut inside it.
    size_t off = first_list;
    for (size_t i = 0; i < n; ++i) {
      uint16_t deg;
      std::memcpy(&deg, b.data() + off, 2);
      if (deg > 0) {
        // Keeps the 2-byte degree and all but the last byte of the list. With a degree of 3 the
        // entry is 14 bytes long and 13 remain.
        const auto r = load_bytes(b.substr(0, off + 2 + 4 * deg - 1));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(),
                  "Upper adj 邻居列表不完整 (Upper adj neighbor list incomplete)");
        break;
      }
      // Lists have no fixed width, so the next one is found by stepping over the degree and its
      // neighbours.
      off += 2 + 4 * deg;
    }
  }
  // Extra bytes after the last layer are ignored.
  EXPECT_TRUE(load_bytes(full + "trailing").ok());
}

TEST(ZevuzaFileTest, DamagedHeadersAndHostileValuesAreRefused) {
  testing::TempDir dir;
  const ZeVUza z = incremental(40, 70);
  const auto full = save_bytes(z, dir, "h.zevuza");
  const size_t n = 40, w = 2, s = 2 * z.m0() + 1;  // the file's row
  const size_t l0_at = 52 + 16 * n * w;
  // After layer 0 come n tombstone bytes, 16 * n for the ids and slots at 8 bytes each, and n
  // level bytes.
  const size_t levels_end = l0_at + 4 * n * s + n + 16 * n + n;
  // The first list of layer 1 with a neighbour.
  size_t list_at = levels_end + 8;
  for (;;) {
    uint16_t deg;
    std::memcpy(&deg, full.data() + list_at, 2);
    if (deg > 0) break;
    list_at += 2 + 4 * deg;
  }
  using Edit = std::function<void(std::string&)>;
  // Each edit damages a fresh copy of a good file and names the error it must cause. Limits are
  // tried at the first bad value: node 40 of 40, or a degree of 65 where a row holds 64. The huge
  // m0 is expected to fail on the size of layer 0, so that size is checked against the bytes
  // present before m0 is compared with m.
  const std::pair<Edit, std::string> cases[] = {
      {[](std::string& b) { b.replace(0, 4, "QUIX"); },
       "无效的 ZeVUza magic (Invalid ZeVUza magic): [81, 85, 73, 88]"},
      {[](std::string& b) { put_u32(b, zf::kOffVersion, 2); },
       "不支持的 ZeVUza 版本 (Unsupported ZeVUza version): 2"},
      {[](std::string& b) {
         // No nodes, a consistent but too wide signature (4000 components).
         b = b.substr(0, 56);
         // 4000 / 64 rounds up to 63 words, so the width agrees with the dimension and has to be
         // refused for its size.
         put_u32(b, zf::kOffNumNodes, 0);
         put_u32(b, zf::kOffDim, 4000);
         put_u32(b, zf::kOffWordsPerVec, 63);
         // Without nodes the sections between are empty, so the layer count directly follows the
         // header at offset 52.
         put_u32(b, 52, 0);
       },
       "ZeVUza 签名宽度无效 (Invalid ZeVUza words per vector): 63"},
      {[](std::string& b) { put_u32(b, zf::kOffDim, 140); },
       "ZeVUza 签名宽度无效 (Invalid ZeVUza words per vector): 2"},
      {[](std::string& b) { put_u32(b, zf::kOffM, 1); }, "ZeVUza m 无效 (Invalid ZeVUza m): 1"},
      {[](std::string& b) { put_u32(b, zf::kOffEntryPoint, 40); },
       "ZeVUza 入口点越界 (ZeVUza entry point out of range): 40"},
      {[](std::string& b) { put_u32(b, zf::kOffMaxLevel, 60); },
       "ZeVUza max_level 超出层数 (ZeVUza max_level exceeds layer count): 60"},
      {[&](std::string& b) { put_u32(b, l0_at + 4 * (3 * s + 1), 40); },
       "Layer0 邻居越界 (Layer0 neighbor out of range): 3"},
      {[&](std::string& b) { put_u32(b, l0_at + 4 * (5 * s), static_cast<uint32_t>(s)); },
       "Layer0 度数越界 (Layer0 degree out of range): 5"},
      {[&](std::string& b) { put_u32(b, list_at + 2, 0xFFFFFFFFu); },
       fmt::format("Upper adj 邻居越界 (Upper adj neighbor out of range): {}", 0)},  // fixed below
      {[&](std::string& b) { put_u32(b, levels_end + 4, 39); }, ""},
      {[&](std::string& b) { put_u32(b, levels_end, 0xFFFFFFFFu); },
       "Upper layer 节点数不完整 (Upper layer node count incomplete)"},
      {[](std::string& b) { put_u32(b, zf::kOffM0, 0x7FFFFFFF); },
       "Layer0 数据不完整 (Layer0 data incomplete)"},
      {[](std::string& b) { put_u32(b, zf::kOffNumNodes, 0xFFFFFFFFu); },
       "BQ 签名数据不完整 (BQ signature data incomplete)"},
  };
  // Which node owns the damaged upper list.
  size_t owner = 0;
  {
    // Counts the lists before the damaged one. They are stored in node order, so the count is the
    // node number that the message reports.
    size_t off = levels_end + 8;
    while (off != list_at) {
      uint16_t deg;
      std::memcpy(&deg, full.data() + off, 2);
      off += 2 + 4 * deg;
      ++owner;
    }
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string b = full;
    cases[i].first(b);
    const auto r = load_bytes(b);
    ASSERT_FALSE(r.ok()) << i;
    std::string want = cases[i].second;
    // Entries 9 and 10 are picked by position: the damaged upper neighbour and the wrong node
    // count. Adding or removing a case ahead of them means changing both numbers.
    if (i == 9)
      want = fmt::format("Upper adj 邻居越界 (Upper adj neighbor out of range): {}", owner);
    if (i == 10) {
      // A layer claiming 39 lists ends early; what follows is misread and refused.
      EXPECT_FALSE(r.error().message().empty());
      continue;
    }
    EXPECT_EQ(r.error().message(), want) << i;
  }
  // A file of this system with its layer count raised: the remaining bytes are
  // read as more layers and refused without allocating ahead.
  std::string b = full;
  // The real layers parse as before, and the added one finds no bytes left for its node count.
  put_u32(b, levels_end, get_u32(b, levels_end) + 1);
  EXPECT_EQ(load_bytes(b).error().message(),
            "Upper layer 节点数不完整 (Upper layer node count incomplete)");
  // 52 bytes with a valid header and no nodes.
  std::string hdr = full.substr(0, 52);
  put_u32(hdr, zf::kOffNumNodes, 0);
  EXPECT_EQ(load_bytes(hdr).error().message(),
            "Upper Layers header 不完整 (Upper Layers header incomplete)");
  // An upper layer with a node count other than n.
  std::string c = full;
  put_u32(c, levels_end, 1);
  // Ends the file right after one layer's node count, which the next line sets to 0 instead of 40.
  // The mismatch must be reported although a layer of no lists would be complete.
  c.resize(levels_end + 8);
  put_u32(c, levels_end + 4, 0);
  put_u32(c, zf::kOffMaxLevel, 0);
  EXPECT_EQ(load_bytes(c).error().message(),
            "Upper layer 节点数不一致 (Upper layer node count mismatch): 0");
}

// Turns two hex digits into one byte, so "9a" becomes the byte 154. An odd last digit is dropped,
// and std::stoi throws if a pair does not start with a hex digit.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// m0 must be the value derived from m, and ef_construction within the range the
// configuration allows: either would otherwise make the first insert allocate
// gigabytes.
TEST(ZevuzaFileTest, HeaderParametersOutsideTheConfigurationAreRefused) {
  testing::TempDir dir;
  // An index without nodes has no rows, so even a huge m0 asks for no data and the parameter
  // checks themselves decide.
  const auto empty = save_bytes(ZeVUza(64, ZevuzaConfig{}), dir, "p.zevuza");
  struct Case {
    uint32_t m, m0, efc;
    const char* error;  // nullptr: loads
  };
  // m0 must be 2 * m, as in 16 and 32 or 65535 and 131070. The row with m = 0x7FFFFFFF keeps that
  // ratio, since doubled it is 0xFFFFFFFE, so m itself has to be refused. For ef_construction both
  // ends of 1 to 65535 load, and 0 and 65536 do not.
  const Case cases[] = {
      {16, 32, 128, nullptr},
      {16, 31, 128, "ZeVUza m0 无效 (Invalid ZeVUza m0): 31"},
      {16, 16, 128, "ZeVUza m0 无效 (Invalid ZeVUza m0): 16"},
      {2, 0x7FFFFFFF, 128, "ZeVUza m0 无效 (Invalid ZeVUza m0): 2147483647"},
      {0x7FFFFFFF, 0xFFFFFFFE, 128, "ZeVUza m 无效 (Invalid ZeVUza m): 2147483647"},
      {65535, 131070, 128, nullptr},
      {16, 32, 1, nullptr},
      {16, 32, 65535, nullptr},
      {16, 32, 0, "ZeVUza ef_construction 无效 (Invalid ZeVUza ef_construction): 0"},
      {16, 32, 65536, "ZeVUza ef_construction 无效 (Invalid ZeVUza ef_construction): 65536"},
      {16, 32, 0xFFFFFFFF,
       "ZeVUza ef_construction 无效 (Invalid ZeVUza ef_construction): 4294967295"},
  };
  for (const auto& c : cases) {
    std::string b = empty;
    put_u32(b, zf::kOffM, c.m);
    put_u32(b, zf::kOffM0, c.m0);
    put_u32(b, zf::kOffEfConstruction, c.efc);
    const auto r = load_bytes(b);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->m0(), c.m0);
      EXPECT_EQ(r->ef_construction(), c.efc);
    } else {
      ASSERT_FALSE(r.ok()) << c.m << " " << c.m0 << " " << c.efc;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // Files found by fuzzing: ef_construction 0xFFFFFFFF with m0 1, and m0 2^31 - 1.
  EXPECT_EQ(load_bytes(from_hex("565552450100000008000000010000000200000001000000ffffffff9a99993f"
                                "000000000000000000000000000000000100000034120000000000"
                                "00ff0000000000000000000000ffffffffffffffff004d000000000000"
                                "0000000000000000000000000000"))
                .error()
                .message(),
            "ZeVUza m0 无效 (Invalid ZeVUza m0): 1");
  EXPECT_EQ(load_bytes(from_hex("5655524501000000080000000000000002000000ffffff7f200000009a9999"
                                "3f000000000000000000000000000000000100000000000000"))
                .error()
                .message(),
            "ZeVUza m0 无效 (Invalid ZeVUza m0): 2147483647");
}

TEST(ZevuzaFileTest, MissingFileIsTheSystemsError) {
  testing::TempDir dir;
  const auto r = ZeVUza::load_from_file(dir.file("none.zevuza"), default_fs());
  ASSERT_FALSE(r.ok());
  // The system's error code must come through unchanged, so a caller can tell an absent file from
  // a damaged one.
  EXPECT_EQ(r.error().code, ENOENT);
}

}  // namespace zevuza_file_test
}  // namespace
}  // namespace ruzorira
