// A whole store directory comes from disk: the main file, the vector file, the flush
// marker, the element-type file, the index and text side files with their metadata,
// and the log. Whatever they hold, opening must refuse with a message or give a
// consistent store that searches, takes writes, saves, and opens again as it was
// saved. The input layout and its repairs (which let damaged content past checksums
// and size checks) are described in store_input.h; the seeds are stores the engine
// wrote (store_open_seeds.cc).
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "store_fuzz.h"
#include "store_input.h"

using namespace ruzorira;
using namespace ruzorira::fuzzing;

namespace {

template <VectorElement T>
T element(uint64_t i) {
  const float x = static_cast<float>(i % 5) * 0.5f - 1.0f;
  if constexpr (std::is_same_v<T, float>) {
    return x;
  } else if constexpr (std::is_same_v<T, f16>) {
    return f32_to_f16(x);
  } else {
    return 0x9E3779B97F4A7C15ull * (i + 1);
  }
}

template <VectorElement T>
std::vector<T> vector_of(uint64_t dim, uint64_t seed) {
  std::vector<T> v(static_cast<size_t>(dim));
  for (uint64_t i = 0; i < dim; ++i) v[i] = element<T>(i + seed);
  return v;
}

template <VectorElement T>
void check_hits(const Database<T>& db, const Result<std::vector<SearchHit>>& hits, uint64_t top_k) {
  if (!hits.ok()) {
    require(!hits.error().message().empty(), "a search refused without a message");
    return;
  }
  require(hits->size() <= top_k, "more hits than asked for");
  std::vector<uint64_t> seen;
  auto store = read_or_recover(*db.store());
  for (const SearchHit& h : *hits) {
    require(store->contains(h.id), "a hit that is not a stored node");
    seen.push_back(h.id);
  }
  std::sort(seen.begin(), seen.end());
  require(std::adjacent_find(seen.begin(), seen.end()) == seen.end(), "a node hit twice");
}

template <VectorElement T>
void search(Database<T>& db, uint64_t seed) {
  const std::vector<T> q = vector_of<T>(db.dim(), seed);
  check_hits(db, db.search_hybrid(std::nullopt, q, SearchConfig::simple(4)), 4);
  // Vectors read from damaged files may score NaN, which exact search leaves out.
  check_hits(db, db.search_exact(q, 4), 4);
  SearchConfig hybrid = SearchConfig::simple(3);
  hybrid.enable_text_hybrid_search = true;
  hybrid.min_score = -1.0f;
  check_hits(db, db.search_hybrid("alpha fuzz", q, hybrid), 3);
  auto rows = db.oql("MATCH (a)-[e]->(b) RETURN a, b LIMIT 3");
  require(rows.ok() || !rows.error().message().empty(), "a query refused without a message");
}

// A few writes of every kind on whatever the store holds; each may be refused.
template <VectorElement T>
void write(Database<T>& db) {
  std::vector<uint64_t> ids = db.all_node_ids();
  std::sort(ids.begin(), ids.end());
  auto added = db.insert(vector_of<T>(db.dim(), 7), parse_json(R"({"k":1,"t":"new"})").value());
  if (added.ok()) {
    (void)db.index_text(*added, "alpha beta fuzz");
    (void)db.index_keyword(*added, "kw");
    if (!ids.empty()) (void)db.link(*added, ids.front(), "f", 0.5f);
  }
  if (ids.size() >= 2) {
    (void)db.patch_payload(ids[0], parse_json(R"({"$inc":{"k":2},"$set":{"p":true}})").value());
    (void)db.update_vector(ids[0], vector_of<T>(db.dim(), 3));
    (void)db.unlink(ids[1], ids[0]);
    (void)db.remove(ids[1]);
  }
}

template <VectorElement T>
void run(const StoreInput& in, const std::string& path) {
  OpenConfig cfg;
  cfg.dim = 1 + in.new_dim % 8;
  cfg.load_text_index = (in.options & 4) != 0;
  constexpr SyncMode kModes[] = {SyncMode::Off, SyncMode::Normal, SyncMode::Full, SyncMode::Normal};
  cfg.sync_mode = kModes[(in.options >> 3) & 3];
  cfg.rom = (in.options & 32) != 0;
  // A limit every store exceeds: each insert is followed by an automatic save.
  if (in.options & 128) cfg.memory_limit = 1;
  FileSystem& fs = default_fs();

  auto opened = Database<T>::open_with_config(path, cfg, fs);
  if (!opened.ok()) {
    require(!opened.error().message().empty(), "an open refused without a message");
    return;
  }
  Database<T>& db = **opened;
  check_store(db, false);
  search(db, 1);
  check_store(db, false);
  write(db);
  check_store(db, false);
  search(db, 2);
  // Compaction recomputes the stored signatures before it saves.
  const bool compact = (in.options & 64) != 0;
  auto flushed = compact ? db.compact() : db.flush();
  require(flushed.ok(), "a store that opened could not be saved");
  check_store(db, compact);
  const StoreImage saved = image_of(db);
  require(db.close().ok(), "a store that was saved could not be closed");
  opened->reset();

  // The files are the engine's own now: they must open to what was saved. A save keeps
  // the stored signatures of slots whose vectors did not change, damaged ones included;
  // only compaction recomputes them all.
  auto again = Database<T>::open_with_config(path, cfg, fs);
  require(again.ok(), "a store the engine saved does not open");
  check_store(**again, compact);
  require(image_of(**again) == saved, "the reopened store differs from the saved one");
  search(**again, 3);
  require((*again)->close().ok(), "a reopened store could not be closed");
}

std::string store_path() { return scratch_dir("rz_store_open_fuzz") + "/db"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  StoreInput in = decode_store_input(std::string_view(reinterpret_cast<const char*>(data), size));
  repair_store_input(in);
  const std::string path = store_path();
  empty_dir(scratch_dir("rz_store_open_fuzz"));
  for (size_t k = 0; k < in.files.size(); ++k)
    if (in.files[k]) write_file(path + kFileSuffixes[k], *in.files[k]);
  switch (in.options & 3) {
    case 1:
      run<f16>(in, path);
      break;
    case 2:
      run<uint64_t>(in, path);
      break;
    default:
      run<float>(in, path);
      break;
  }
  return 0;
}

#ifdef RZ_LIBFUZZER
extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

// Mutates one file (or the option bytes) at a time, so the framing survives; sometimes
// drops a file or gives it another kind.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size,
                                          unsigned int seed) {
  std::minstd_rand rng(seed);
  StoreInput in = decode_store_input(std::string_view(reinterpret_cast<const char*>(data), size));
  std::vector<size_t> present;
  for (size_t k = 0; k < in.files.size(); ++k)
    if (in.files[k]) present.push_back(k);
  const unsigned choice = rng() % 16;
  if (choice == 0 || present.empty()) {
    uint8_t head[3] = {in.options, in.repairs, in.new_dim};
    LLVMFuzzerMutate(head, 3, 3);
    in.options = head[0], in.repairs = head[1], in.new_dim = head[2];
  } else if (choice == 1) {
    in.files[present[rng() % present.size()]].reset();
  } else if (choice == 2) {
    const size_t from = present[rng() % present.size()];
    const size_t to = rng() % in.files.size();
    in.files[to] = in.files[from];
  } else {
    std::string& f = *in.files[present[rng() % present.size()]];
    const size_t others = encode_store_input(in).size() - f.size();
    if (others >= max_size) return LLVMFuzzerMutate(data, size, max_size);
    const size_t room = max_size - others;
    const size_t len = std::min(f.size(), room);
    f.resize(room);
    f.resize(LLVMFuzzerMutate(reinterpret_cast<uint8_t*>(f.data()), len, room));
  }
  const std::string out = encode_store_input(in);
  if (out.size() > max_size) return LLVMFuzzerMutate(data, size, max_size);
  std::memcpy(data, out.data(), out.size());
  return out.size();
}

// Files taken from two inputs: a side file saved with another main file, a log from
// another save.
extern "C" size_t LLVMFuzzerCustomCrossOver(const uint8_t* data1, size_t size1,
                                            const uint8_t* data2, size_t size2, uint8_t* out,
                                            size_t max_out_size, unsigned int seed) {
  std::minstd_rand rng(seed);
  StoreInput a = decode_store_input(std::string_view(reinterpret_cast<const char*>(data1), size1));
  const StoreInput b =
      decode_store_input(std::string_view(reinterpret_cast<const char*>(data2), size2));
  for (size_t k = 0; k < a.files.size(); ++k)
    if (rng() % 3 == 0) a.files[k] = b.files[k];
  const std::string bytes = encode_store_input(a);
  if (bytes.size() > max_out_size) return 0;
  std::memcpy(out, bytes.data(), bytes.size());
  return bytes.size();
}
#endif
