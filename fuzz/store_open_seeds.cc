// Writes the seed corpus of store_open_fuzz: stores the engine saves itself, for each
// element type, with and without the ZeVUza index, the text index and a log tail of
// changes made after the last save; plus a save torn before its marker, a store with
// inline vectors, a new store that holds nothing but its log, and two stores opened to
// be saved by compaction and under a memory limit.
//
//   build/dev/fuzz/store_open_seeds fuzz/corpus/store_open
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "index/zevuza_table.h"
#include "store_fuzz.h"
#include "store_input.h"

using namespace ruzorira;
using namespace ruzorira::fuzzing;

namespace {

// What a seed holds, and two options of the open that the target reads from it.
enum Part : unsigned {
  kWithIndex = 1,
  kWithText = 2,
  kTail = 4,
  kNoMarker = 8,
  kRom = 16,
  kNoSave = 32,
  kCompact = 64,
  kLimit = 128
};

void ok(bool b, const char* what) {
  if (!b) {
    std::fprintf(stderr, "store_open_seeds: %s\n", what);
    std::exit(1);
  }
}

template <VectorElement T>
std::vector<T> vec(uint64_t dim, uint64_t k) {
  std::vector<T> v(static_cast<size_t>(dim));
  for (uint64_t i = 0; i < dim; ++i) {
    const float x = static_cast<float>((k * 7 + i * 3) % 11) - 5.0f;
    if constexpr (std::is_same_v<T, float>) {
      v[i] = x;
    } else if constexpr (std::is_same_v<T, f16>) {
      v[i] = f32_to_f16(x);
    } else {
      v[i] = (k + 1) * 0x0101010101010101ull ^ (i << 8);
    }
  }
  return v;
}

Json js(const char* text) { return parse_json(text).value(); }

template <VectorElement T>
std::string seed(const std::string& dir, uint64_t dim, unsigned parts, uint8_t type_bits) {
  empty_dir(dir);
  const std::string path = dir + "/db";
  OpenConfig cfg;
  cfg.dim = dim;
  cfg.rom = (parts & kRom) != 0;
  cfg.load_text_index = (parts & kWithText) != 0;
  auto db = std::move(Database<T>::open_with_config(path, cfg, default_fs())).value();
  const char* payloads[] = {R"({"name":"a","k":1,"tags":["x","y"]})",
                            R"({"name":"b","k":2.5})",
                            R"({"k":null,"nested":{"z":[1,{"q":"r"}]}})",
                            "null",
                            "[1,2]",
                            R"({"name":"é\u0000x"})"};
  std::vector<uint64_t> ids;
  for (uint64_t k = 0; k < 8; ++k) {
    auto id = db->insert(vec<T>(dim, k), js(payloads[k % 6]));
    ok(id.ok(), "insert");
    ids.push_back(*id);
  }
  for (size_t i = 0; i + 1 < ids.size(); ++i)
    ok(db->link(ids[i], ids[i + 1], "next", 1.0f).ok(), "link");
  ok(db->link(ids[0], ids[0], "", -0.25f).ok(), "self link");
  ok(db->link(ids[2], ids[5], "ü", 3.0f).ok(), "link");
  ok(db->remove(ids[6]).ok(), "remove");  // a free slot
  if (parts & kWithIndex) {
    auto store = write_or_recover(*db->store());
    auto built = build_zevuza_over<T>(*store);
    ok(built && store->install_zevuza(std::move(*built)), "index");
  }
  if (parts & kWithText) {
    ok(db->index_text(ids[0], "alpha beta gamma").ok(), "text");
    ok(db->index_text(ids[2], "beta delta fuzz").ok(), "text");
    ok(db->index_keyword(ids[1], "kw").ok(), "keyword");
  }
  if (!(parts & kNoSave)) ok(db->flush().ok(), "flush");
  if (parts & kTail) {
    // Changes after the save live only in the log.
    auto id = db->insert(vec<T>(dim, 20), js(R"({"tail":true})"));
    ok(id.ok(), "insert");
    ok(db->link(*id, ids[1], "t", 2.0f).ok(), "link");
    ok(db->patch_payload(ids[0], js(R"({"$inc":{"k":1}})")).ok(), "patch");
    ok(db->update_vector(ids[1], vec<T>(dim, 30)).ok(), "update");
    ok(db->unlink(ids[2], ids[3]).ok(), "unlink");
    ok(db->remove(ids[4]).ok(), "remove");
    std::vector<TxOp<T>> tx;
    tx.push_back(tx::Insert<T>{vec<T>(dim, 40), js(R"({"tx":1})")});
    tx.push_back(tx::Link{ids[0], ids[7], "tx", 1.5f});
    tx.push_back(tx::UpdatePayload{ids[7], js(R"({"k":7})")});
    ok(db->commit_ops(std::move(tx)).ok(), "commit");
  }
  db.reset();  // no save: the log keeps the tail

  StoreInput in;
  in.options = type_bits | (parts & kWithText ? 4 : 0) | (1 << 3) | (parts & kRom ? 32 : 0) |
               (parts & (kCompact | kLimit));
  in.repairs = kFixMarker | kFixZevuzaMeta | kFixTextMeta | kFixWal | kFixZevuzaFigures;
  if (parts & kNoMarker) in.repairs &= ~kFixMarker;
  in.new_dim = static_cast<uint8_t>(dim - 1);
  for (size_t k = 0; k < in.files.size(); ++k) {
    const std::string f = path + kFileSuffixes[k];
    if (std::filesystem::exists(f)) in.files[k] = read_file(f);
  }
  if (parts & kNoMarker) in.files[kMarker].reset();
  return encode_store_input(in);
}

template <VectorElement T>
void seeds_of(const std::string& work, const std::string& out, const char* name, uint64_t dim,
              uint8_t type_bits, std::vector<std::pair<const char*, unsigned>> variants) {
  for (const auto& [what, parts] : variants) {
    write_file(out + "/" + name + "_" + what, seed<T>(work, dim, parts, type_bits));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: store_open_seeds OUT_DIR\n");
    return 2;
  }
  const std::string out = argv[1];
  std::filesystem::create_directories(out);
  const std::string work = scratch_dir("rz_store_open_seeds");
  const std::vector<std::pair<const char*, unsigned>> each = {
      {"plain", 0},
      {"index", kWithIndex},
      {"text", kWithText},
      {"tail", kTail},
      {"all", kWithIndex | kWithText | kTail}};
  seeds_of<float>(work, out, "f32", 4, 0, each);
  seeds_of<f16>(work, out, "f16", 4, 1, each);
  seeds_of<uint64_t>(work, out, "u64", 2, 2, each);
  seeds_of<float>(work, out, "f32", 4, 0,
                  {{"torn", kWithIndex | kWithText | kTail | kNoMarker},
                   {"rom", kRom | kTail},
                   {"logonly", kTail | kNoSave},
                   {"compact", kWithIndex | kWithText | kTail | kCompact},
                   {"limit", kTail | kLimit}});
  std::filesystem::remove_all(work);
  return 0;
}
