// The main data file: golden bytes, header checks, truncation, flipped bytes, the
// payload and edge readers' rules, and the fuzz corpus.

#include "durability/data_file.h"

#include <cstring>
#include <filesystem>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "document/payload.h"
#include "durability/data_format.h"
#include "durability/data_test_util.h"
#include "durability/file_util.h"
#include "durability/marker.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace ruzorira::testing {
namespace {
namespace data_file_test {

namespace ff = file_format;
namespace df = data_format;

// A little-endian byte builder for expected images.
struct Bytes {
  std::string s;
  template <class V>
  Bytes& le(V v) {
    ff::store_le<V>(s, v);
    return *this;
  }
  Bytes& raw(std::string_view b) {
    s.append(b);
    return *this;
  }
};

// The full table check. Stored signatures are taken as they are (the next save
// recomputes them), so a damaged file may carry wrong ones: they are not checked.
template <class T>
void check_loaded(MemTable<T>& t) {
  t.set_bq_dirty(true);
  t.check_invariants();
}

// Node 1 {"a":1} -> 3 "l" 0.5 and -> 1 "" 1.0; node 2 deleted; node 3 {"b":"é"}.
MemTable<float> small_store() {
  MemTable<float> t(2);
  EXPECT_TRUE(t.insert_with_id(1, std::vector<float>{1.0f, -2.0f}, js("{\"a\":1}")).ok());
  EXPECT_TRUE(t.insert_with_id(2, std::vector<float>{3.0f, 4.0f}, js("{}")).ok());
  EXPECT_TRUE(t.insert_with_id(3, std::vector<float>{-5.0f, 6.0f}, js("{\"b\":\"é\"}")).ok());
  EXPECT_TRUE(t.remove(2).ok());
  EXPECT_TRUE(t.link(1, 3, "l", 0.5f).ok());
  EXPECT_TRUE(t.link(1, 1, "", 1.0f).ok());
  return t;
}

std::string golden(const MemTable<float>& t, bool rom) {
  const std::string p1 = "{\"a\":1}", p3 = "{\"b\":\"é\"}";
  const uint64_t payload = 3 * 12 + p1.size() + p3.size();
  const uint64_t vectors = rom ? 3 * 2 * 4 : 0;
  const uint64_t edges = (22 + 1) + 22;
  Bytes b;
  b.raw("ORVD").le<uint16_t>(5).le<uint32_t>(2).le<uint64_t>(4).le<uint64_t>(3);
  b.le<uint64_t>(58).le<uint64_t>(rom ? 58 + payload : 0).le<uint64_t>(58 + payload + vectors);
  b.le<uint64_t>(58 + payload + vectors + edges);
  b.le<uint64_t>(1).le<uint32_t>(p1.size()).raw(p1);
  b.le<uint64_t>(0).le<uint32_t>(0);
  b.le<uint64_t>(3).le<uint32_t>(p3.size()).raw(p3);
  if (rom) {
    for (float x : {1.0f, -2.0f, 0.0f, 0.0f, -5.0f, 6.0f}) b.le<float>(x);
  }
  b.le<uint64_t>(1).le<uint64_t>(3).le<uint16_t>(1).raw("l").le<float>(0.5f);
  b.le<uint64_t>(1).le<uint64_t>(1).le<uint16_t>(0).le<float>(1.0f);
  b.le<uint64_t>(3);
  for (size_t s = 0; s < t.bq_signatures().size(); ++s)
    for (uint64_t w : t.bq_signatures().padded(s)) b.le<uint64_t>(w);
  return b.s;
}

TEST(MainFileTest, GoldenBytesInBothModes) {
  for (bool rom : {false, true}) {
    SCOPED_TRACE(rom ? "rom" : "mmap");
    TempDir dir;
    MemTable<float> t = small_store();
    ASSERT_TRUE(ff::save(t, dir.file("db"), rom, default_fs()).ok());
    ASSERT_EQ(t.bq_signatures().size(), 3u);
    EXPECT_EQ(t.bq_signatures()[0][0], 0b01u);  // 1 > 0, -2 not
    EXPECT_EQ(t.bq_signatures()[2][0], 0b10u);
    EXPECT_EQ(read_bytes(dir.file("db")), golden(t, rom));
    MemTable<float> back = load_ok<float>(default_fs(), dir.file("db"));
    expect_same_content(t, back, "reopen");
    EXPECT_EQ(back.bq_signatures(), t.bq_signatures());
    EXPECT_FALSE(back.bq_dirty());
  }
}

TEST(MainFileTest, SaveRefreshesSignaturesAfterAVectorUpdate) {
  TempDir dir;
  MemTable<float> t = small_store();
  ASSERT_TRUE(ff::save(t, dir.file("db"), false, default_fs()).ok());
  ASSERT_TRUE(t.update_vector(1, std::vector<float>{-1.0f, 2.0f}).ok());
  ASSERT_TRUE(ff::save(t, dir.file("db"), false, default_fs()).ok());
  MemTable<float> back = load_ok<float>(default_fs(), dir.file("db"));
  EXPECT_EQ(back.bq_signatures()[0][0], 0b10u);
}

// Memory keeps a slot signature in the words its dim can set; the file keeps 48 words
// a slot. At every dim the block holds the full-width signatures (bit k of a slot set
// when element k, below 3072, is positive; the rest zero), the reloaded table holds the
// same signatures, and saving it again writes the same bytes.
TEST(MainFileTest, SignaturesKeepTheFileWidthAtEveryDim) {
  for (uint32_t dim : {1u, 8u, 63u, 64u, 65u, 128u, 768u, 1536u, 3072u, 3100u}) {
    SCOPED_TRACE(dim);
    TempDir dir;
    MemTable<float> t(dim);
    uint64_t x = dim;
    for (uint64_t id = 1; id <= 5; ++id) {
      std::vector<float> v(dim);
      for (float& e : v) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        e = static_cast<float>(static_cast<int64_t>(x >> 40) - (int64_t{1} << 23));
      }
      ASSERT_TRUE(t.insert_with_id(id, v, js("{}")).ok());
    }
    ASSERT_TRUE(t.remove(3).ok());
    for (bool rom : {false, true}) {
      SCOPED_TRACE(rom ? "rom" : "mmap");
      ASSERT_TRUE(ff::save(t, dir.file("db"), rom, default_fs()).ok());
      const std::string bytes = read_bytes(dir.file("db"));
      uint64_t bq_offset = 0;
      std::memcpy(&bq_offset, bytes.data() + 50, 8);
      Bytes want;
      want.le<uint64_t>(5);
      for (uint64_t s = 0; s < 5; ++s) {
        const auto v = t.vectors().get(s);
        ASSERT_TRUE(v.has_value());
        for (size_t w = 0; w < kBqSignatureWords; ++w) {
          uint64_t word = 0;
          for (size_t k = 0; k < 64 && 64 * w + k < dim; ++k) {
            if ((*v)[64 * w + k] > 0.0f) word |= uint64_t{1} << k;
          }
          want.le<uint64_t>(word);
        }
      }
      EXPECT_EQ(bytes.substr(bq_offset), want.s);

      MemTable<float> back = load_ok<float>(default_fs(), dir.file("db"));
      EXPECT_FALSE(back.bq_dirty());
      EXPECT_EQ(back.bq_signatures(), t.bq_signatures());
      ASSERT_TRUE(ff::save(back, dir.file("again"), rom, default_fs()).ok());
      EXPECT_EQ(read_bytes(dir.file("again")), bytes);
    }
  }
}

// A store of `nodes` nodes: payloads of 0..48 bytes of text, every fifth node deleted,
// edges with labels of 0..3 bytes, a few nodes with several.
MemTable<float> shaped_store(uint64_t nodes) {
  MemTable<float> t(3);
  for (uint64_t id = 1; id <= nodes; ++id) {
    Json p = Json::object();
    p["n"] = id;
    p["text"] = std::string(id % 49, static_cast<char>('a' + id % 26));
    EXPECT_TRUE(t.insert_with_id(id, seeded_vec<float>(3, id), p).ok());
  }
  for (uint64_t id = 1; id <= nodes; ++id) {
    for (uint64_t k = 0; k < id % 4; ++k) {
      const uint64_t dst = 1 + (id * 7 + k * 13) % nodes;
      EXPECT_TRUE(t.link(id, dst, std::string(k, 'l'), 0.25f * static_cast<float>(k)).ok());
    }
  }
  for (uint64_t id = 5; id <= nodes; id += 5) EXPECT_TRUE(t.remove(id).ok());
  return t;
}

// The signature block is copied out in pieces as the open's walk through the file
// passes them: a store whose block spans several pieces (and a file the walk reads on
// a thread of its own) comes back with every slot's signature.
TEST(MainFileTest, SignaturesOfManyPiecesLoadWhole) {
  constexpr uint64_t kNodes = 70000;  // a piece and part of another
  TempDir dir;
  MemTable<float> t(64);
  uint64_t x = 12345;
  std::vector<float> v(64);
  for (uint64_t id = 1; id <= kNodes; ++id) {
    for (float& e : v) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      e = static_cast<float>(static_cast<int64_t>(x >> 40) - (int64_t{1} << 23));
    }
    ASSERT_TRUE(t.insert_with_id(id, v, js("{}")).ok());
  }
  for (bool rom : {false, true}) {
    SCOPED_TRACE(rom ? "rom" : "mmap");
    ASSERT_TRUE(ff::save(t, dir.file("db"), rom, default_fs()).ok());
    MemTable<float> back = load_ok<float>(default_fs(), dir.file("db"));
    EXPECT_FALSE(back.bq_dirty());
    EXPECT_EQ(back.bq_signatures(), t.bq_signatures());
  }
}

// The bytes of a save never depend on how the writers split their work: main file
// pieces of a slot or a few, buffers shorter than a record, blocks side by side or one
// after the other, block sizes summed or from the totals, writers taking turns or not;
// the vector file rewritten in stretches of any length (the second
// save rewrites it: some mapped slots updated, new ones appended).
TEST(MainFileTest, BytesDoNotDependOnTheWriteSplit) {
  struct Split {
    ff::MainWriteSplit main;
    uint64_t vector_stretch;
  };
  const Split sequential{{4096, size_t{1} << 20, false}, uint64_t{64} << 20};
  const Split splits[] = {{{1, 1, true}, 7},
                          {{3, 64, true}, 4096},
                          {{5, 300, true, /*summed_sizes=*/true, /*take_turns=*/false}, 4096},
                          {{7, 4096, true}, 1000},
                          {{4096, size_t{1} << 20, true}, uint64_t{64} << 20},
                          {{2, 100, false}, 36}};
  for (const uint64_t nodes : {0, 1, 2, 4, 9, 3000}) {
    for (const bool rom : {false, true}) {
      SCOPED_TRACE(std::to_string(nodes) + (rom ? " nodes, rom" : " nodes, mmap"));
      const auto saved = [&](const Split& split) {
        const ff::MainWriteSplit main_before = ff::TEST_set_main_write_split(split.main);
        const uint64_t stretch_before = TEST_set_vector_copy_stretch(split.vector_stretch);
        TempDir dir;
        MemTable<float> t = shaped_store(nodes);
        EXPECT_TRUE(ff::save(t, dir.file("db"), rom, default_fs()).ok());
        const std::string first = read_bytes(dir.file("db"));
        for (uint64_t id = 1; id <= nodes; id += 3) {
          if (t.contains(id)) {
            EXPECT_TRUE(t.update_vector(id, seeded_vec<float>(3, id + 99)).ok());
          }
        }
        EXPECT_TRUE(t.insert_with_id(nodes + 1, seeded_vec<float>(3, 1), js("{}")).ok());
        EXPECT_TRUE(ff::save(t, dir.file("db"), rom, default_fs()).ok());
        ff::TEST_set_main_write_split(main_before);
        TEST_set_vector_copy_stretch(stretch_before);
        return first + "|" + read_bytes(dir.file("db")) + "|" + read_bytes(dir.file("db.vec"));
      };
      const std::string want = saved(sequential);
      for (const Split& split : splits) {
        SCOPED_TRACE("pieces of " + std::to_string(split.main.piece_slots) + ", buffer " +
                     std::to_string(split.main.buffer_bytes) + ", vector stretch " +
                     std::to_string(split.vector_stretch));
        EXPECT_TRUE(saved(split) == want);
      }
    }
  }
}

// The CRC-32 the writer keeps while it writes (each piece's on the thread that
// serialised it, joined in file order) is the one a reread of the file gives, over
// pieces of odd sizes, buffers shorter than a record or longer than a block, empty
// blocks, and the inline vector block.
TEST(MainFileTest, KeptCrcEqualsTheCrcOfTheFileReadBack) {
  const ff::MainWriteSplit splits[] = {{1, 1, true},
                                       {3, 64, true},
                                       {5, 300, true, /*summed_sizes=*/true, /*take_turns=*/false},
                                       {7, 4096, true},
                                       {4096, size_t{1} << 20, true},
                                       {2, 100, false}};
  for (const uint64_t nodes : {0, 1, 2, 9, 3000}) {
    for (const bool rom : {false, true}) {
      for (const ff::MainWriteSplit& split : splits) {
        SCOPED_TRACE(std::to_string(nodes) + (rom ? " nodes, rom" : " nodes, mmap") +
                     ", pieces of " + std::to_string(split.piece_slots) + ", buffer " +
                     std::to_string(split.buffer_bytes));
        const ff::MainWriteSplit before = ff::TEST_set_main_write_split(split);
        TempDir dir;
        MemTable<float> t = shaped_store(nodes);
        std::optional<uint32_t> kept;
        const std::string p = dir.file("db");
        if (rom) {
          EXPECT_TRUE(ff::save_odb(t, p, t.slot_count(), false, default_fs(), &kept).ok());
        } else {
          EXPECT_TRUE(ff::save_odb_beside_vectors<float>(
                          t, p, [] { return Result<uint64_t>(uint64_t{0}); }, default_fs(), &kept)
                          .ok());
        }
        ff::TEST_set_main_write_split(before);
        ASSERT_TRUE(kept.has_value());
        EXPECT_EQ(*kept, *ff::file_crc32(default_fs(), p));
      }
    }
  }
}

// The writer sizes its blocks from the table's running totals of payload text and
// label bytes; summing every slot's records gives the same sizes, so the same bytes,
// whatever changes the table has seen (payloads replaced, edges removed or
// reweighted, nodes with edges deleted, a table loaded in bulk and changed after).
TEST(MainFileTest, BlockSizesFromTheTotalsEqualTheSummedRecords) {
  struct Change {
    const char* name;
    void (*apply)(MemTable<float>&);
  };
  const Change changes[] = {
      {"none", [](MemTable<float>&) {}},
      {"payloads replaced",
       [](MemTable<float>& t) {
         for (uint64_t id = 1; id <= 300; id += 7) {
           if (!t.contains(id)) continue;
           Json p = Json::object();
           p["x"] = std::string(id % 3 == 0 ? 0 : 90, 'q');
           EXPECT_TRUE(t.update_payload(id, p).ok());
         }
       }},
      {"edges removed and reweighted",
       [](MemTable<float>& t) {
         for (uint64_t id = 1; id <= 300; ++id) {
           if (!t.contains(id)) continue;
           for (const Edge& e : std::vector<Edge>(t.get_edges(id).begin(), t.get_edges(id).end())) {
             if (id % 2 == 0) {
               EXPECT_TRUE(t.unlink_label(id, e.target_id, e.label).ok());
             } else if (id % 3 == 0) {
               EXPECT_TRUE(t.link(id, e.target_id, e.label, 2.0f).ok());
             } else {
               EXPECT_TRUE(t.unlink(id, e.target_id).ok());
             }
           }
         }
         EXPECT_TRUE(t.link(1, 2, "a longer label than the others", 1.0f).ok());
       }},
      {"nodes with edges deleted",
       [](MemTable<float>& t) {
         for (uint64_t id = 2; id <= 300; id += 3) {
           if (t.contains(id)) {
             EXPECT_TRUE(t.remove(id).ok());
           }
         }
       }},
      {"batch links and new nodes",
       [](MemTable<float>& t) {
         const uint64_t first = t.next_id();
         for (uint64_t id = first; id < first + 20; ++id) {
           EXPECT_TRUE(t.insert_with_id(id, seeded_vec<float>(3, id), js("{\"new\":true}")).ok());
         }
         std::vector<MemTable<float>::EdgeRecord> edges;
         for (uint64_t id = first; id < first + 20; ++id) {
           edges.push_back({id, first, "bb", 0.5f});
           edges.push_back({id, first + 1, "", 0.5f});
         }
         EXPECT_TRUE(t.link_batch(edges).ok());
       }},
  };
  for (const bool loaded : {false, true}) {
    for (const Change& change : changes) {
      SCOPED_TRACE(std::string(change.name) + (loaded ? ", loaded table" : ""));
      TempDir dir;
      MemTable<float> t = shaped_store(300);
      if (loaded) {
        ASSERT_TRUE(ff::save(t, dir.file("db"), false, default_fs()).ok());
        t = load_ok<float>(default_fs(), dir.file("db"));
      }
      change.apply(t);
      t.check_invariants();
      std::string bytes[2];
      for (const bool summed : {false, true}) {
        ff::MainWriteSplit split;
        split.summed_sizes = summed;
        const ff::MainWriteSplit before = ff::TEST_set_main_write_split(split);
        EXPECT_TRUE(ff::save(t, dir.file("db"), false, default_fs()).ok());
        ff::TEST_set_main_write_split(before);
        bytes[summed] = read_bytes(dir.file("db"));
      }
      EXPECT_TRUE(bytes[0] == bytes[1]);
      MemTable<float> back = load_ok<float>(default_fs(), dir.file("db"));
      expect_same_content(t, back, "reopen");
    }
  }
}

std::string rom_file() {
  TempDir dir;
  MemTable<float> t = small_store();
  EXPECT_TRUE(ff::save(t, dir.file("db"), true, default_fs()).ok());
  return read_bytes(dir.file("db"));
}

template <class V>
void put(std::string& s, size_t off, V v) {
  std::memcpy(s.data() + off, &v, sizeof v);
}

struct HeaderCase {
  const char* name;
  std::string (*mutate)(std::string);
  const char* error;  // nullptr: loads
};

class HeaderCheckTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderCheckTest, RefusesWithTheExactText) {
  const std::string bytes = GetParam().mutate(rom_file());
  auto r = ff::load_main_bytes<float>(span_of(bytes));
  if (GetParam().error == nullptr) {
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(r->contains(1) && r->contains(3));
    return;
  }
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::CorruptedFile);
  EXPECT_EQ(r.error().text(), GetParam().error);
  EXPECT_EQ(r.error().message(), std::string("文件损坏 (Corrupted file): ") + GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderCheckTest,
    ::testing::Values(
        HeaderCase{"too_small", [](std::string s) { return s.substr(0, 57); },
                   "文件头过小 (File too small for header)"},
        HeaderCase{"magic",
                   [](std::string s) {
                     s = s.substr(0, 58);
                     std::memset(s.data(), 0, 4);
                     return s;
                   },
                   "文件魔数无效 (Invalid file magic): 期望 ORVD，实际 [0, 0, 0, 0]"},
        HeaderCase{"dim_zero",
                   [](std::string s) {
                     put<uint32_t>(s, df::kOffDim, 0);
                     return s;
                   },
                   "维度无效 (Invalid dimension): 0，应在 1 到 65536 之间"},
        HeaderCase{"dim_huge",
                   [](std::string s) {
                     put<uint32_t>(s, df::kOffDim, 65537);
                     return s;
                   },
                   "维度无效 (Invalid dimension): 65537，应在 1 到 65536 之间"},
        HeaderCase{"edge_offset_truncated", [](std::string s) { return s.substr(0, 80); },
                   "edge_offset (135) 超出文件大小 (80)，文件被截断 (file truncated)"},
        HeaderCase{"bq_truncated", [](std::string s) { return s.substr(0, s.size() - 1); },
                   "BQ 块被截断 (BQ block truncated): 期望 1340 字节 (offset 180 + 8 + 3 × "
                   "384)，实际文件大小 1339 字节"},
        HeaderCase{"bq_count_overflow",
                   [](std::string s) {
                     put<uint64_t>(s, 180, uint64_t{1} << 62);
                     return s;
                   },
                   "BQ 块长度溢出 (BQ block size overflow): 4611686018427387904 个签名 × 384 字节"},
        HeaderCase{"bq_count_missing",
                   [](std::string s) {
                     put<uint64_t>(s, df::kOffBq, s.size() - 4);
                     return s;
                   },
                   "BQ 块缺少计数字段 (BQ count field truncated)"},
        HeaderCase{"bq_offset_beyond",
                   [](std::string s) {
                     put<uint64_t>(s, df::kOffBq, s.size() + 1);
                     return s;
                   },
                   "bq_offset (1341) 超出文件大小 (1340)，文件被截断 (file truncated)"},
        HeaderCase{"version_9",
                   [](std::string s) {
                     put<uint16_t>(s, df::kOffVersion, 9);
                     return s;
                   },
                   nullptr},
        HeaderCase{"version_4",
                   [](std::string s) {
                     // The edge block then runs to the end of the file: the signature
                     // block is read as edge records, which end the load.
                     put<uint16_t>(s, df::kOffVersion, 4);
                     return s.substr(0, 180);
                   },
                   nullptr},
        HeaderCase{"version_3",
                   [](std::string s) {
                     put<uint16_t>(s, df::kOffVersion, 3);
                     return s;
                   },
                   nullptr},
        HeaderCase{"version_3_label_past_end",
                   [](std::string s) {
                     put<uint16_t>(s, df::kOffVersion, 3);
                     put<uint64_t>(s, df::kOffBq, 1u << 30);
                     s = s.substr(0, 180);
                     put<uint16_t>(s, 180 - 4 - 2, 60000);  // the second edge's label_len
                     return s;
                   },
                   "edge label at offset 176"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MainFileTest, PayloadOffsetPastTheFileIsRefused) {
  std::string s = rom_file();
  put<uint64_t>(s, df::kOffPayload, s.size() + 1);
  auto r = ff::load_main_bytes<float>(span_of(s));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "payload_offset (1341) 超出文件大小 (1340)，文件被截断 (file truncated)");
}

TEST(MainFileTest, TruncationAtEveryOffsetIsACleanCorruptedFile) {
  const std::string full = rom_file();
  for (size_t n = 0; n < full.size(); ++n) {
    auto r = ff::load_main_bytes<float>(span_of(full.substr(0, n)));
    ASSERT_FALSE(r.ok()) << n;
    EXPECT_EQ(r.error().kind(), ErrorKind::CorruptedFile) << n << ": " << r.error().message();
  }
  // The same through the files on disk (Mmap mode, vectors in the vector file).
  TempDir dir;
  const std::string p = dir.file("db");
  MemTable<float> t = small_store();
  ASSERT_TRUE(ff::save(t, p, false, default_fs()).ok());
  const std::string main = read_bytes(p);
  for (size_t n = 0; n < main.size(); ++n) {
    write_bytes(p, main.substr(0, n));
    auto r = ff::load<float>(default_fs(), p, {});
    ASSERT_FALSE(r.ok()) << n;
    EXPECT_EQ(r.error().kind(), ErrorKind::CorruptedFile) << n << ": " << r.error().message();
  }
}

TEST(MainFileTest, FlippedHeaderBitsNeverCrash) {
  const std::string full = rom_file();
  for (size_t byte = 0; byte < df::kHeaderSize; ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string s = full;
      s[byte] = static_cast<char>(s[byte] ^ (1 << bit));
      auto r = ff::load_main_bytes<float>(span_of(s));
      if (r.ok()) {
        check_loaded(*r);
        continue;
      }
      // A shifted edge block can name a missing node or a non-finite weight; every
      // other refusal is a corrupted file.
      const ErrorKind k = r.error().kind();
      EXPECT_TRUE(k == ErrorKind::CorruptedFile || k == ErrorKind::NodeNotFound ||
                  k == ErrorKind::InvalidInput)
          << byte << "/" << bit << ": " << r.error().message();
      if (byte < 4) {
        EXPECT_EQ(k, ErrorKind::CorruptedFile);
      }
    }
  }
}

TEST(LoaderTest, LiveRecordWithIdZeroIsCorrupted) {
  std::string s = rom_file();
  put<uint64_t>(s, 58, 0);  // the first record keeps its length
  auto r = ff::load_main_bytes<float>(span_of(s));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::CorruptedFile);
  EXPECT_EQ(r.error().text(),
            "Payload 记录的节点 ID 为 0 (Payload record with reserved node id 0) at offset 58");
}

TEST(LoaderTest, RepeatedIdIsCorrupted) {
  std::string s = rom_file();
  const size_t at = 58 + 12 + 7 + 12;
  put<uint64_t>(s, at, 1);  // node 3's record now names node 1
  auto r = ff::load_main_bytes<float>(span_of(s));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::CorruptedFile);
  EXPECT_EQ(r.error().text(),
            "Payload 块中节点 ID 1 重复 (Duplicate node id 1 in payload block) at offset " +
                std::to_string(at));
}

TEST(LoaderTest, EdgeToMissingNodeAndBadLabel) {
  std::string s = rom_file();
  const size_t edges = 58 + 12 + 7 + 12 + 12 + 10 + 24;
  ASSERT_EQ(edges, 135u);
  std::string missing = s;
  put<uint64_t>(missing, edges + 8, 42);
  auto r = ff::load_main_bytes<float>(span_of(missing));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), OrvaneError::node_not_found(42));
  std::string bad = s;
  bad[edges + 18] = static_cast<char>(0xFF);
  auto b = ff::load_main_bytes<float>(span_of(bad));
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().text().rfind("标签解码错误 (Label decode error): ", 0), 0u);
}

// A payload block of many records (more than one loading batch): live records with a
// short JSON text, every 10th a free slot.
struct ManyPayloads {
  std::string bytes;
  std::vector<uint64_t> at;  // offset of each record
  uint64_t count = 0;
};

ManyPayloads many_payloads(uint64_t n) {
  ManyPayloads m;
  Bytes b;
  for (uint64_t i = 0; i < n; ++i) {
    m.at.push_back(b.s.size());
    if (i % 10 == 9) {
      b.le<uint64_t>(0).le<uint32_t>(0);
      continue;
    }
    const std::string text = "{\"n\":" + std::to_string(i) + "}";
    b.le<uint64_t>(i + 1).le<uint32_t>(static_cast<uint32_t>(text.size())).raw(text);
  }
  m.bytes = std::move(b.s);
  m.count = n;
  return m;
}

TEST(LoaderTest, ManyPayloadsLoadInFileOrder) {
  const ManyPayloads m = many_payloads(40000);
  MemTable<float> t(2);
  auto r = ff::load_payloads(t, span_of(m.bytes), m.count, 0, m.bytes.size());
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(t.slot_count(), 40000u);
  for (uint64_t i = 0; i < m.count; ++i) {
    if (i % 10 == 9) {
      ASSERT_EQ(t.slot_to_id()[i], 0u);
      continue;
    }
    ASSERT_EQ(t.slot_to_id()[i], i + 1);
    ASSERT_EQ(t.payload_entry(i + 1)->raw(), "{\"n\":" + std::to_string(i) + "}");
  }
  EXPECT_EQ(t.free_slots().size(), 4000u);
}

// The bulk entry leaves what entering the records one at a time leaves: the same
// slots, payloads, next id and memory figure (the modelled capacities included), across
// more than one batch.
TEST(LoaderTest, BulkEntryMatchesOneAtATime) {
  const ManyPayloads m = many_payloads(300000);
  MemTable<float> bulk(2);
  auto r = ff::load_payloads(bulk, span_of(m.bytes), m.count, 0, m.bytes.size());
  ASSERT_TRUE(r.ok()) << r.error().message();
  MemTable<float> one(2);
  const auto* b = reinterpret_cast<const uint8_t*>(m.bytes.data());
  for (uint64_t i = 0; i < m.count; ++i) {
    const uint64_t id = ff::load_le<uint64_t>(b + m.at[i]);
    if (id == 0) {
      (void)one.load_slot(0, std::nullopt);
      continue;
    }
    const uint32_t len = ff::load_le<uint32_t>(b + m.at[i] + 8);
    auto e = PayloadEntry::from_raw(m.bytes.substr(m.at[i] + 12, len));
    ASSERT_TRUE(e.ok());
    ASSERT_FALSE(one.load_slot(id, std::move(*e)).has_value());
  }
  EXPECT_EQ(bulk.slot_to_id(), one.slot_to_id());
  EXPECT_EQ(bulk.fast_labels(), one.fast_labels());
  EXPECT_EQ(bulk.free_slots(), one.free_slots());
  EXPECT_EQ(bulk.next_id(), one.next_id());
  EXPECT_EQ(bulk.node_count(), one.node_count());
  EXPECT_EQ(bulk.estimated_memory_bytes(), one.estimated_memory_bytes());
  EXPECT_EQ(bulk.estimated_memory_bytes(), bulk.estimated_memory_bytes_full());
  for (uint64_t i = 0; i < m.count; i += 7) {
    const uint64_t id = one.slot_to_id()[i];
    if (id == 0) continue;
    ASSERT_EQ(bulk.slot_of(id), std::optional<uint64_t>(i));
    ASSERT_EQ(bulk.payload_entry(id)->raw(), one.payload_entry(id)->raw());
  }
}

// A bad text far into the block stops the load with the text's own error, after the
// records before it were entered; a repeated id stops it at that record, naming it.
TEST(LoaderTest, BadPayloadInALaterBatchKeepsTheRecordOrder) {
  ManyPayloads m = many_payloads(40000);
  // Record 33001's text loses its closing brace.
  const uint64_t bad = m.at[33001];
  const uint32_t len =
      ff::load_le<uint32_t>(reinterpret_cast<const uint8_t*>(m.bytes.data()) + bad + 8);
  m.bytes[bad + 12 + len - 1] = ' ';
  const std::string text = m.bytes.substr(bad + 12, len);
  const auto want = PayloadEntry::from_raw(text);
  ASSERT_FALSE(want.ok());

  MemTable<float> t(2);
  auto r = ff::load_payloads(t, span_of(m.bytes), m.count, 0, m.bytes.size());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), want.error());
  EXPECT_EQ(t.slot_count(), 33001u);

  // Record 30000 names node 5 again: a save never writes that, and taking either
  // record would lose the other node at the next save.
  const uint64_t dup = m.at[30000];
  for (int k = 0; k < 8; ++k) m.bytes[dup + k] = static_cast<char>(k == 0 ? 5 : 0);
  MemTable<float> d(2);
  auto twice = ff::load_payloads(d, span_of(m.bytes), m.count, 0, m.bytes.size());
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().text(),
            "Payload 块中节点 ID 5 重复 (Duplicate node id 5 in payload block) at offset " +
                std::to_string(dup));

  // Cut inside that record's text instead: the framing error, at the same place.
  ManyPayloads cut = many_payloads(40000);
  const uint64_t at = cut.at[33001] + 14;
  cut.bytes.resize(at);
  MemTable<float> u(2);
  auto c = ff::load_payloads(u, span_of(cut.bytes), cut.count, 0, cut.bytes.size());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().text(), "JSON 数据溢出 (JSON data overflow)");
  EXPECT_EQ(u.slot_count(), 33001u);
}

// A store large enough for the loaders' bulk edge path: free slots, repeated (target,
// label) pairs with a new weight, self-loops, a source with a long list, a few labels.
// `spread` gives ids far apart (no table by id).
MemTable<float> graph_store(bool spread) {
  MemTable<float> t(2);
  constexpr uint64_t kNodes = 3000;
  const auto id_of = [&](uint64_t k) { return spread ? 1 + k * 1000003 : 1 + k; };
  for (uint64_t k = 0; k < kNodes; ++k) {
    const std::string text =
        "{\"n\":" + std::to_string(k) + ",\"s\":\"x" + std::to_string(k % 7) + "\"}";
    EXPECT_TRUE(t.insert_with_id(id_of(k), std::vector<float>{static_cast<float>(k), 1.0f},
                                 js(text.c_str()))
                    .ok());
  }
  const char* const labels[] = {"cites", "near", "", "下一个"};
  std::mt19937_64 rng(7);
  for (uint64_t k = 0; k < kNodes; ++k) {
    const uint64_t edges = k == 17 ? 80 : 5;
    for (uint64_t e = 0; e < edges; ++e) {
      const uint64_t to = e == 0 && k % 11 == 0 ? k : rng() % kNodes;
      EXPECT_TRUE(
          t.link(id_of(k), id_of(to), labels[rng() % 4], 0.25f * static_cast<float>(e)).ok());
    }
    // Relinked: keeps its place, takes the new weight.
    if (k % 5 == 0) {
      EXPECT_TRUE(t.link(id_of(k), id_of((k * 7) % kNodes), "near", 2.0f).ok());
    }
  }
  for (uint64_t k = 3; k < kNodes; k += 13) {
    EXPECT_TRUE(t.remove(id_of(k)).ok());
  }
  return t;
}

// Offsets of each payload and edge record of a main file.
struct RecordOffsets {
  std::vector<uint64_t> payloads, edges;
};

RecordOffsets record_offsets(const std::string& s, const ff::MainHeader& h) {
  const auto* b = reinterpret_cast<const uint8_t*>(s.data());
  RecordOffsets o;
  uint64_t pos = h.payload_offset;
  for (uint64_t i = 0; i < h.node_count; ++i) {
    o.payloads.push_back(pos);
    pos += df::kPayloadRecordHead + ff::load_le<uint32_t>(b + pos + 8);
  }
  for (pos = h.edge_offset; pos < h.edge_end;) {
    o.edges.push_back(pos);
    pos += df::kEdgeRecordHead + ff::load_le<uint16_t>(b + pos + 16) + 4;
  }
  return o;
}

// The payload block, then the edge block, one after the other: what a load gives
// without running them side by side.
Result<MemTable<float>> load_block_by_block(const std::string& s) {
  RZ_ASSIGN_OR_RETURN(ff::MainHeader h, ff::check_main_header(span_of(s)));
  MemTable<float> t(h.dim);
  t.set_next_id(h.next_id);
  RZ_TRY(ff::load_payloads(t, span_of(s), h.node_count, h.payload_offset, h.vector_offset));
  RZ_TRY(ff::load_edges(t, span_of(s), h.edge_offset, h.edge_end));
  return t;
}

// Everything a load builds, but the vectors and signatures.
void expect_same_load(const MemTable<float>& want, const MemTable<float>& got) {
  ASSERT_EQ(want.slot_to_id(), got.slot_to_id());
  EXPECT_EQ(want.free_slots(), got.free_slots());
  EXPECT_EQ(want.fast_labels(), got.fast_labels());
  EXPECT_EQ(want.next_id(), got.next_id());
  ASSERT_EQ(want.edge_count(), got.edge_count());
  for (const uint64_t id : want.slot_to_id()) {
    if (id == 0) continue;
    ASSERT_EQ(want.payload_entry(id)->raw(), got.payload_entry(id)->raw()) << id;
    const auto ea = want.get_edges(id), eb = got.get_edges(id);
    ASSERT_EQ(std::vector<Edge>(ea.begin(), ea.end()), std::vector<Edge>(eb.begin(), eb.end()))
        << id;
    ASSERT_EQ(want.in_neighbors(id), got.in_neighbors(id)) << id;
    ASSERT_EQ(want.in_degree(id), got.in_degree(id)) << id;
  }
  for (const char* l : {"cites", "near", "", "下一个"}) {
    ASSERT_EQ(want.label_pairs(l), got.label_pairs(l)) << l;
  }
}

// One kind of damage at a record chosen by its place in the block (a fraction of it).
struct DamageCase {
  const char* name;
  bool spread;
  void (*damage)(std::string& s, const RecordOffsets& o);
};

uint64_t at_fraction(const std::vector<uint64_t>& v, double f) {
  return v[std::min(v.size() - 1, static_cast<size_t>(f * static_cast<double>(v.size())))];
}

void bad_text(std::string& s, uint64_t rec) {
  const uint32_t len = ff::load_le<uint32_t>(reinterpret_cast<const uint8_t*>(s.data()) + rec + 8);
  if (len > 0) s[rec + 12 + len - 1] = ' ';  // the closing brace
}
void missing_target(std::string& s, uint64_t rec) { put<uint64_t>(s, rec + 8, 999999999999); }
void nan_weight(std::string& s, uint64_t rec) {
  const uint16_t len = ff::load_le<uint16_t>(reinterpret_cast<const uint8_t*>(s.data()) + rec + 16);
  put<float>(s, rec + 18 + len, std::numeric_limits<float>::quiet_NaN());
}
void bad_label(std::string& s, uint64_t rec) {
  const uint16_t len = ff::load_le<uint16_t>(reinterpret_cast<const uint8_t*>(s.data()) + rec + 16);
  if (len > 0) s[rec + 18] = static_cast<char>(0xFF);
}
uint64_t live_payload(const std::string& s, const RecordOffsets& o, double f) {
  const auto* b = reinterpret_cast<const uint8_t*>(s.data());
  for (size_t k = static_cast<size_t>(f * static_cast<double>(o.payloads.size()));
       k < o.payloads.size(); ++k) {
    if (ff::load_le<uint64_t>(b + o.payloads[k]) != 0) return o.payloads[k];
  }
  return o.payloads.front();
}
uint64_t labelled_edge(const std::string& s, const RecordOffsets& o, double f) {
  const auto* b = reinterpret_cast<const uint8_t*>(s.data());
  for (size_t k = static_cast<size_t>(f * static_cast<double>(o.edges.size())); k < o.edges.size();
       ++k) {
    if (ff::load_le<uint16_t>(b + o.edges[k] + 16) != 0) return o.edges[k];
  }
  return o.edges.front();
}

class ConcurrentLoadTest : public ::testing::TestWithParam<DamageCase> {};

// The loader checks and enters the payloads while it links the edges: the table it
// builds, and for a damaged file the error, are those of loading the blocks one after
// the other (the payloads' error first).
TEST_P(ConcurrentLoadTest, EqualsLoadingTheBlocksInTurn) {
  const DamageCase& c = GetParam();
  TempDir dir;
  MemTable<float> t = graph_store(c.spread);
  ASSERT_TRUE(ff::save(t, dir.file("rom"), true, default_fs()).ok());
  std::string s = read_bytes(dir.file("rom"));
  auto h = ff::check_main_header(span_of(s));
  ASSERT_TRUE(h.ok());
  ASSERT_GE(h->edge_end - h->edge_offset, 4096u * 22);
  if (c.damage != nullptr) c.damage(s, record_offsets(s, *h));
  const auto want = load_block_by_block(s);
  for (int round = 0; round < 3; ++round) {
    auto got = ff::load_main_bytes<float>(span_of(s));
    ASSERT_EQ(got.ok(), want.ok()) << (got.ok() ? want.error() : got.error()).message();
    if (!want.ok()) {
      EXPECT_EQ(got.error(), want.error());
      continue;
    }
    expect_same_load(*want, *got);
    check_loaded(*got);
  }
  if (c.damage != nullptr) return;
  // Through the files too: the vector file mapped, with and without its marker.
  ASSERT_TRUE(ff::save(t, dir.file("db"), false, default_fs()).ok());
  expect_same_load(*want, load_ok<float>(default_fs(), dir.file("db")));
  std::filesystem::remove(dir.file("db") + ".flush_ok");
  expect_same_load(*want, load_ok<float>(default_fs(), dir.file("db")));
}

INSTANTIATE_TEST_SUITE_P(
    Damage, ConcurrentLoadTest,
    ::testing::Values(DamageCase{"intact", false, nullptr},
                      DamageCase{"intact_spread_ids", true, nullptr},
                      DamageCase{"text_first", false,
                                 [](std::string& s, const RecordOffsets& o) {
                                   bad_text(s, live_payload(s, o, 0));
                                 }},
                      DamageCase{"text_middle", false,
                                 [](std::string& s, const RecordOffsets& o) {
                                   bad_text(s, live_payload(s, o, 0.5));
                                 }},
                      DamageCase{"text_last", false,
                                 [](std::string& s, const RecordOffsets& o) {
                                   bad_text(s, live_payload(s, o, 0.9999));
                                 }},
                      DamageCase{"repeated_id", false,
                                 [](std::string& s, const RecordOffsets& o) {
                                   const uint64_t first = live_payload(s, o, 0.1);
                                   put<uint64_t>(
                                       s, live_payload(s, o, 0.6),
                                       ff::load_le<uint64_t>(
                                           reinterpret_cast<const uint8_t*>(s.data()) + first));
                                 }},
                      DamageCase{"payload_cut_short", false,
                                 [](std::string& s, const RecordOffsets& o) {
                                   put<uint32_t>(s, live_payload(s, o, 0.7) + 8, 0xFFFFFFF0u);
                                 }},
                      DamageCase{"target_first", false,
                                 [](std::string& s, const RecordOffsets& o) {
                                   missing_target(s, o.edges.front());
                                 }},
                      DamageCase{"target_middle", false,
                                 [](std::string& s, const RecordOffsets& o) {
                                   missing_target(s, at_fraction(o.edges, 0.5));
                                 }},
                      DamageCase{"target_last", false,
                                 [](std::string& s, const RecordOffsets& o) {
                                   missing_target(s, o.edges.back());
                                 }},
                      DamageCase{"target_spread_ids", true,
                                 [](std::string& s, const RecordOffsets& o) {
                                   missing_target(s, at_fraction(o.edges, 0.3));
                                 }},
                      DamageCase{"weight_middle", false,
                                 [](std::string& s, const RecordOffsets& o) {
                                   nan_weight(s, at_fraction(o.edges, 0.4));
                                 }},
                      DamageCase{"label_utf8", false,
                                 [](std::string& s, const RecordOffsets& o) {
                                   bad_label(s, labelled_edge(s, o, 0.6));
                                 }},
                      DamageCase{"label_utf8_and_target_after", false,
                                 [](std::string& s, const RecordOffsets& o) {
                                   bad_label(s, labelled_edge(s, o, 0.6));
                                   missing_target(s, at_fraction(o.edges, 0.8));
                                 }},
                      DamageCase{"label_utf8_early_and_weight_late", false,
                                 [](std::string& s, const RecordOffsets& o) {
                                   bad_label(s, labelled_edge(s, o, 0.2));
                                   nan_weight(s, at_fraction(o.edges, 0.9));
                                 }},
                      DamageCase{"target_then_label_utf8", false,
                                 [](std::string& s, const RecordOffsets& o) {
                                   missing_target(s, at_fraction(o.edges, 0.2));
                                   bad_label(s, labelled_edge(s, o, 0.6));
                                 }},
                      DamageCase{"text_and_target", false,
                                 [](std::string& s, const RecordOffsets& o) {
                                   missing_target(s, at_fraction(o.edges, 0.1));
                                   bad_text(s, live_payload(s, o, 0.8));
                                 }},
                      DamageCase{"repeated_id_and_target", false,
                                 [](std::string& s, const RecordOffsets& o) {
                                   missing_target(s, o.edges.front());
                                   put<uint64_t>(s, live_payload(s, o, 0.9), 1);
                                 }}),
    [](const auto& info) { return std::string(info.param.name); });

// A main file whose blocks span the loader's batches and chunks: payload records in
// more than one loading batch (2^18 records), edge records in several chunks of 8192,
// inline vectors of one dimension, no signature block. `edge_at` gets each edge
// record's offset.
struct BoundaryFile {
  std::string bytes;
  std::vector<uint64_t> payload_at, edge_at;
};

constexpr uint64_t kLoadBatch = uint64_t{1} << 18;
constexpr uint64_t kEdgeChunk = 8192;

BoundaryFile boundary_file() {
  const ManyPayloads m = many_payloads(kLoadBatch + 2000);
  constexpr uint64_t kEdges = 3 * kEdgeChunk + 100;
  BoundaryFile f;
  const uint64_t vector_offset = df::kHeaderSize + m.bytes.size();
  const uint64_t edge_offset = vector_offset + 4 * m.count;
  Bytes b;
  b.raw(std::string_view(df::kMainMagic, 4)).le<uint16_t>(df::kMainVersion).le<uint32_t>(1);
  b.le<uint64_t>(m.count + 1).le<uint64_t>(m.count).le<uint64_t>(df::kHeaderSize);
  b.le<uint64_t>(vector_offset).le<uint64_t>(edge_offset).le<uint64_t>(0);
  for (const uint64_t at : m.at) f.payload_at.push_back(df::kHeaderSize + at);
  b.raw(m.bytes);
  for (uint64_t i = 0; i < m.count; ++i) b.le<float>(static_cast<float>(i % 10 == 9 ? 0 : i));
  // Live ids are those of records whose index is not 9 mod 10 (id = index + 1).
  const auto live_id = [](uint64_t k) { return (k / 9) * 10 + k % 9 + 1; };
  const char* const labels[] = {"a", "下", ""};
  for (uint64_t e = 0; e < kEdges; ++e) {
    f.edge_at.push_back(b.s.size());
    const std::string_view label = labels[e % 3];
    b.le<uint64_t>(live_id(e / 3)).le<uint64_t>(live_id((e * 7919) % 200000));
    b.le<uint16_t>(static_cast<uint16_t>(label.size())).raw(label).le<float>(0.5f);
  }
  f.bytes = std::move(b.s);
  return f;
}

struct BoundaryCase {
  const char* name;
  bool refused;
  void (*damage)(BoundaryFile& f);
};

class LoadBoundaryTest : public ::testing::TestWithParam<BoundaryCase> {};

// The loader frames the payloads on one thread while it checks and enters them batch
// by batch behind it, and reads the edge block by chunks while it hops over it: a
// damage at either side of a batch's or a chunk's edge gives the error (or the table)
// of loading the blocks one after the other.
TEST_P(LoadBoundaryTest, EqualsLoadingTheBlocksInTurn) {
  BoundaryFile f = boundary_file();
  if (GetParam().damage != nullptr) GetParam().damage(f);
  const auto want = load_block_by_block(f.bytes);
  ASSERT_EQ(want.ok(), !GetParam().refused);
  for (int round = 0; round < 2; ++round) {
    auto got = ff::load_main_bytes<float>(span_of(f.bytes));
    ASSERT_EQ(got.ok(), want.ok()) << (got.ok() ? want.error() : got.error()).message();
    if (!want.ok()) {
      EXPECT_EQ(got.error(), want.error());
      continue;
    }
    ASSERT_EQ(want->slot_to_id(), got->slot_to_id());
    EXPECT_EQ(want->free_slots(), got->free_slots());
    EXPECT_EQ(want->edge_count(), got->edge_count());
    for (uint64_t id = 1; id <= 30000; id += 37) {
      const auto ea = want->get_edges(id), eb = got->get_edges(id);
      ASSERT_EQ(std::vector<Edge>(ea.begin(), ea.end()), std::vector<Edge>(eb.begin(), eb.end()));
      ASSERT_EQ(want->in_neighbors(id), got->in_neighbors(id)) << id;
    }
    check_loaded(*got);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Boundaries, LoadBoundaryTest,
    ::testing::Values(
        BoundaryCase{"intact", false, nullptr},
        BoundaryCase{"text_last_of_a_batch", true,
                     [](BoundaryFile& f) { bad_text(f.bytes, f.payload_at[kLoadBatch - 2]); }},
        BoundaryCase{"text_first_of_a_batch", true,
                     [](BoundaryFile& f) { bad_text(f.bytes, f.payload_at[kLoadBatch]); }},
        BoundaryCase{"payload_cut_short_at_a_batch", true,
                     [](BoundaryFile& f) {
                       put<uint32_t>(f.bytes, f.payload_at[kLoadBatch] + 8, 0xFFFFFFF0u);
                     }},
        BoundaryCase{"repeated_id_across_batches", true,
                     [](BoundaryFile& f) { put<uint64_t>(f.bytes, f.payload_at[kLoadBatch], 1); }},
        BoundaryCase{"label_last_of_a_chunk", true,
                     [](BoundaryFile& f) { bad_label(f.bytes, f.edge_at[kEdgeChunk - 1]); }},
        BoundaryCase{"target_first_of_a_chunk", true,
                     [](BoundaryFile& f) { missing_target(f.bytes, f.edge_at[kEdgeChunk]); }},
        BoundaryCase{"weight_first_of_the_last_chunk", true,
                     [](BoundaryFile& f) { nan_weight(f.bytes, f.edge_at[3 * kEdgeChunk]); }},
        // The ends of the records are resolved chunk by chunk, some as they are read and
        // some after: the first refused record in file order still gives the error.
        BoundaryCase{"targets_either_side_of_a_chunk_edge", true,
                     [](BoundaryFile& f) {
                       missing_target(f.bytes, f.edge_at[kEdgeChunk]);
                       missing_target(f.bytes, f.edge_at[kEdgeChunk - 1]);
                     }},
        BoundaryCase{"weight_in_one_chunk_target_in_the_last", true,
                     [](BoundaryFile& f) {
                       missing_target(f.bytes, f.edge_at[3 * kEdgeChunk + 50]);
                       nan_weight(f.bytes, f.edge_at[kEdgeChunk + 5]);
                     }},
        BoundaryCase{"target_in_the_last_chunk_behind_a_bad_label", true,
                     [](BoundaryFile& f) {
                       missing_target(f.bytes, f.edge_at[3 * kEdgeChunk + 1]);
                       bad_label(f.bytes, f.edge_at[2 * kEdgeChunk + 2]);  // label "a"
                     }},
        BoundaryCase{"block_ends_inside_a_chunk_first_record", false,
                     [](BoundaryFile& f) { f.bytes.resize(f.edge_at[2 * kEdgeChunk] + 20); }},
        BoundaryCase{"block_ends_at_a_chunk_edge", false,
                     [](BoundaryFile& f) { f.bytes.resize(f.edge_at[2 * kEdgeChunk]); }}),
    [](const auto& info) { return std::string(info.param.name); });

// The fuzz target's seed corpus, replayed: every input loads or is refused cleanly.
TEST(MainFileFuzzCorpus, Replays) {
  const auto dir = std::filesystem::path(__FILE__).parent_path() / "../../../fuzz/corpus/main_file";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string bytes = read_bytes(e.path().string());
    auto r = ff::load_main_bytes<float>(span_of(bytes));
    if (r.ok()) check_loaded(*r);
    auto h = ff::load_main_bytes<f16>(span_of(bytes));
    if (h.ok()) check_loaded(*h);
    ++n;
  }
  EXPECT_GE(n, 3);
}

}  // namespace data_file_test
}  // namespace
}  // namespace ruzorira::testing
