// Loaders of the main data file and the vector file.

#include "durability/loader.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "base/heap.h"
#include "base/log.h"
#include "base/prefetch.h"
#include "base/saturating.h"
#include "base/utf8.h"
#include "document/payload.h"
#include "durability/data_format.h"
#include "durability/file_util.h"
#include "durability/marker.h"
#include "durability/side_files.h"

namespace ruzorira::file_format {

namespace df = data_format;

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

OrvaneError corrupt(std::string text) { return OrvaneError::corrupted_file(std::move(text)); }

OrvaneError field_error(std::string_view name, uint64_t offset) {
  return corrupt(fmt::format("{} at offset {}", name, offset));
}

// Whether [offset, offset + n) lies inside the file.
bool inside(std::span<const uint8_t> bytes, uint64_t offset, uint64_t n) {
  return offset <= bytes.size() && bytes.size() - offset >= n;
}

template <class V>
Result<V> read_field(std::span<const uint8_t> bytes, uint64_t offset, std::string_view name) {
  if (!inside(bytes, offset, sizeof(V))) return field_error(name, offset);
  return load_le<V>(bytes.data() + offset);
}

// node_count * dim * element size, with the inline loader's overflow texts.
Result<uint64_t> vector_bytes(uint64_t node_count, uint64_t dim, uint64_t size) {
  uint64_t elements = 0, n = 0;
  if (__builtin_mul_overflow(node_count, dim, &elements)) {
    return corrupt("向量元素数量溢出 (Vector element count overflow)");
  }
  if (__builtin_mul_overflow(elements, size, &n)) {
    return corrupt("向量块长度溢出 (Vector block size overflow)");
  }
  return n;
}

template <VectorElement T>
MemTable<T> fresh_table(const MainHeader& h) {
  MemTable<T> t(h.dim);
  t.set_next_id(h.next_id);
  return t;
}

// Free slots hold zero vectors. A damaged file can say otherwise; a mapped slot is only written
// when it must be, since that makes the next save rewrite the vector file.
template <VectorElement T>
void zero_free_slots(MemTable<T>& t) {
  for (const uint64_t s : t.free_slots()) {
    const auto v = t.vectors().get(s);
    if (!v) continue;
    const auto b = std::as_bytes(*v);
    if (std::any_of(b.begin(), b.end(), [](std::byte x) { return x != std::byte{0}; })) {
      t.vectors_mut().zero_slot(s);
    }
  }
}

template <VectorElement T>
void check_pool_matches(const MemTable<T>& t) {
  RZ_CHECK(t.vectors().slot_count() == t.slot_count(),
           "loaded vector pool and slot table out of step");
}

// A store without a main file must not have the files a complete save leaves beside
// it: opening it as new would drop them, and its next save make the loss final. The
// vector file is written before the main file and the flush marker, so without the
// marker it is a first save cut short (the log, synced before the save, holds
// everything); beside any of the others it is named too.
Result<void> check_no_saved_files(FileSystem& fs, const DataPaths& paths) {
  std::string found;
  const auto note = [&](const std::string& p) {
    auto there = fs.exists(p);
    if (there.ok() && !*there) return;
    if (!found.empty()) found += ", ";
    found += p;
  };
  for (const std::string* p :
       {&paths.marker, &paths.zevuza, &paths.zevuza_meta, &paths.text, &paths.text_meta}) {
    note(*p);
  }
  if (!found.empty()) note(paths.vec);
  if (found.empty()) return {};
  return corrupt(fmt::format(
      "主数据文件缺失 (Main data file missing): {}；仍存在 {}，拒绝作为新库打开 (other files "
      "of the store remain; refusing to open it as a new store)",
      paths.main, found));
}

}  // namespace

namespace {

// Runs a function on a thread of its own, joined (and what it threw handed on) by
// join(); the destructor joins without handing anything on, for the unwinding paths.
// Without `own_thread`, or with no thread to spare, the function runs at once on the
// calling thread.
class Beside {
 public:
  Beside(bool own_thread, std::function<void()> f) : f_(std::move(f)) {
    if (own_thread) {
      try {
        thread_ = std::thread([this] { run(); });
        return;
      } catch (const std::system_error&) {
      }
    }
    run();
  }
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;
  ~Beside() {
    if (thread_.joinable()) thread_.join();
  }
  void join() {
    if (thread_.joinable()) thread_.join();
    if (failed_) std::rethrow_exception(std::exchange(failed_, nullptr));
  }

 private:
  void run() {
    try {
      f_();
    } catch (...) {
      failed_ = std::current_exception();
    }
  }

  std::function<void()> f_;
  std::exception_ptr failed_;
  std::thread thread_;
};

// Walks a mapped main file front to back on a thread of its own, one read a page, so
// that the disk sees one sequential stream (as a plain read of the file does, with the
// kernel's readahead running ahead of it) however many threads consume the file. The
// consumers wait until the walk has passed the bytes they read instead of faulting
// ahead of it: each such fault would start a stream of its own elsewhere in the file,
// and several streams read slower than one. `passed` runs on the walk's thread each
// time the walk has gone further, with how far and, the last time, `over` (when the walk
// is through or stopped early): it hands work on the bytes just read to the worker
// threads (the signature copy, which reads the file's last part). Once it throws it is
// not called again; the walk goes on and finish() hands on what it threw.
class FileWalk {
 public:
  // Bytes walked between two notes of progress; a file no larger is walked in turn on
  // the calling thread.
  static constexpr uint64_t kStep = uint64_t{256} << 10;

  explicit FileWalk(std::span<const uint8_t> bytes,
                    std::function<void(uint64_t walked, bool over)> passed = {})
      : bytes_(bytes),
        passed_(std::move(passed)),
        thread_(bytes.size() > kStep, [this] { walk(); }) {}
  FileWalk(const FileWalk&) = delete;
  FileWalk& operator=(const FileWalk&) = delete;
  // Stops the walk early (a load that failed); the thread is joined by its member.
  ~FileWalk() { stop_.store(true, std::memory_order_relaxed); }

  // Blocks until [0, end) has been walked; returns how far the walk has gone (at
  // least end).
  uint64_t wait_until(uint64_t end) const {
    uint64_t at = walked_.load(std::memory_order_acquire);
    while (at < end) {
      walked_.wait(at, std::memory_order_acquire);
      at = walked_.load(std::memory_order_acquire);
    }
    return at;
  }

  // Waits for the walk, then hands on what `passed` threw.
  void finish() { thread_.join(); }

 private:
  static constexpr uint64_t kAll = std::numeric_limits<uint64_t>::max();

  void walk() {
    const size_t n = bytes_.size();
    uint64_t sum = 0;
    std::exception_ptr failed;
    const auto pass = [&](uint64_t at, bool over) {
      if (!passed_ || failed) return;
      try {
        passed_(at, over);
      } catch (...) {
        failed = std::current_exception();
      }
    };
    size_t at = 0;
    while (at < n && !stop_.load(std::memory_order_relaxed)) {
      const size_t to = std::min<size_t>(n, at + kStep);
      for (size_t p = at; p < to; p += 4096) sum += bytes_[p];
      at = to;
      walked_.store(at, std::memory_order_release);
      walked_.notify_all();
      if (at < n) pass(at, false);
    }
    sink_ = sum;
    walked_.store(kAll, std::memory_order_release);
    walked_.notify_all();
    pass(at, true);
    if (failed) std::rethrow_exception(failed);
  }

  std::span<const uint8_t> bytes_;
  std::function<void(uint64_t, bool)> passed_;
  std::atomic<uint64_t> walked_{0};
  std::atomic<bool> stop_{false};
  volatile uint64_t sink_ = 0;  // keeps the page reads
  Beside thread_;               // last: started once the rest stands, joined first
};

// A consumer's view of a walk: the bytes it may read without waiting.
class WalkCursor {
 public:
  explicit WalkCursor(const FileWalk* walk) : walk_(walk) {}
  void need(uint64_t end) {
    if (end > known_ && walk_ != nullptr) known_ = walk_->wait_until(end);
  }

 private:
  const FileWalk* walk_;
  uint64_t known_ = 0;
};

// One record of the payload block: a free slot, or a live id with its text.
struct PayloadRecord {
  uint64_t id;
  uint64_t text;  // offset of the JSON text
  uint32_t len;
};

OrvaneError repeated_id(const PayloadRecord& r) {
  return corrupt(fmt::format(
      "Payload 块中节点 ID {} 重复 (Duplicate node id {} in payload block) at offset {}", r.id,
      r.id, r.text - df::kPayloadRecordHead));
}

// Enters the first `count` records of a batch one at a time, in file order (the
// records before a text that failed its check).
Result<void> enter_payloads(MemTableBase& table, std::span<const PayloadRecord> records,
                            std::vector<std::optional<PayloadEntry>>& entries, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const PayloadRecord& r = records[i];
    if (r.id == 0) {
      (void)table.load_slot(0, std::nullopt);
      continue;
    }
    // A save writes each id once: a second record is damage, and taking either one
    // would drop the other node for good at the next save.
    if (table.load_slot(r.id, std::move(entries[i]))) return repeated_id(r);
  }
  return {};
}

// The texts of a batch checked on the worker threads: entries[k] for each live record
// whose text passed, and the first failure in file order with its error.
struct CheckedTexts {
  size_t first_bad;
  std::optional<OrvaneError> error;
};

CheckedTexts check_texts(std::span<const uint8_t> bytes, std::span<const PayloadRecord> records,
                         std::vector<std::optional<PayloadEntry>>& entries) {
  CheckedTexts out{records.size(), std::nullopt};
  std::mutex mu;
  const auto check = [&](size_t k) {
    const PayloadRecord& r = records[k];
    if (r.id == 0) return;
    auto e = PayloadEntry::from_raw(
        std::string_view(reinterpret_cast<const char*>(bytes.data() + r.text), r.len));
    if (e.ok()) {
      entries[k].emplace(std::move(*e));
      return;
    }
    std::lock_guard lock(mu);
    if (k < out.first_bad) {
      out.first_bad = k;
      out.error = std::move(e).error();
    }
  };
  if (records.size() < 256) {
    for (size_t k = 0; k < records.size(); ++k) check(k);
  } else {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, records.size(), 256),
                      [&](const tbb::blocked_range<size_t>& r) {
                        HeapRunway runway;
                        for (size_t k = r.begin(); k < r.end(); ++k) {
                          runway.expect(records[k].len + 16);
                          check(k);
                        }
                      });
  }
  return out;
}

// The framing of the payload block: its records in file order up to the first bad
// field, and that field's error. The framing may run on a thread of its own while its
// records are consumed: records [0, wait_for(k)) stand, and once over() the records and
// `framing` are final.
class PayloadFrames {
 public:
  PayloadFrames(std::span<const uint8_t> bytes, uint64_t node_count, uint64_t start, uint64_t end)
      : bytes_(bytes), node_count_(node_count), start_(start), end_(end) {
    // Every record takes at least its head: bounds what a damaged count can reserve.
    if (const uint64_t limit = std::min<uint64_t>(end, bytes.size()); limit > start) {
      room = std::min(node_count, (limit - start) / df::kPayloadRecordHead);
      records_ = UnsetArray<PayloadRecord>(static_cast<size_t>(room));
    }
    base_ = records_.data();
  }
  PayloadFrames(const PayloadFrames&) = delete;
  PayloadFrames& operator=(const PayloadFrames&) = delete;

  // Frames the block, reading only bytes the walk (when there is one) has passed.
  void frame(const FileWalk* walk);

  // Blocks until `want` records stand or the framing is over; returns how many stand.
  size_t wait_for(size_t want) const {
    uint64_t s = state_.load(std::memory_order_acquire);
    while ((s & kOver) == 0 && s < want) {
      state_.wait(s, std::memory_order_acquire);
      s = state_.load(std::memory_order_acquire);
    }
    return static_cast<size_t>(s & ~kOver);
  }
  bool over() const { return (state_.load(std::memory_order_acquire) & kOver) != 0; }
  // The records; [0, wait_for(k)) may be read while the framing goes on (they never move).
  const PayloadRecord* records() const { return base_; }
  // Lets go of the records (once nothing reads them), off the caller's path.
  void release_later() {
    records_.release_later();
    base_ = nullptr;
  }

  std::optional<OrvaneError> framing;
  uint64_t room = 0;  // slots the block could hold at most

 private:
  static constexpr uint64_t kOver = uint64_t{1} << 63;
  static constexpr size_t kNoteEvery = 4096;  // records between two notes of progress

  void add(const PayloadRecord& r) {
    RZ_CHECK(count_ < records_.size(), "payload framing: more records than room");
    records_[count_++] = r;
    if (count_ % kNoteEvery == 0) publish(count_);
  }
  void publish(uint64_t s) {
    state_.store(s, std::memory_order_release);
    state_.notify_all();
  }

  std::span<const uint8_t> bytes_;
  uint64_t node_count_, start_, end_;
  UnsetArray<PayloadRecord> records_;
  size_t count_ = 0;  // records framed
  const PayloadRecord* base_ = nullptr;
  std::atomic<uint64_t> state_{0};
};

void PayloadFrames::frame(const FileWalk* walk) {
  constexpr uint64_t kFrameAhead = 1024;  // bytes
  // Over however the framing ends, so that no consumer waits for good (an exception
  // reaches the caller through the framing's thread).
  struct Over {
    PayloadFrames& f;
    ~Over() { f.publish(f.count_ | kOver); }
  } over{*this};
  WalkCursor cursor(walk);
  const std::span<const uint8_t> bytes = bytes_;
  const uint64_t end = end_;
  uint64_t pos = start_;
  for (uint64_t i = 0; i < node_count_; ++i) {
    if (sat_add(pos, df::kPayloadRecordHead) > end) {
      framing = corrupt("Payload 块溢出 (Payload block overflow)");
      break;
    }
    cursor.need(pos + df::kPayloadRecordHead);
    // The heads lie a text apart, each on a line of its own, and where the next one
    // starts is known only from this one: the lines a few records on are asked for now.
    if (pos < bytes.size() && bytes.size() - pos > kFrameAhead)
      prefetch_read(bytes.data() + pos + kFrameAhead);
    // A head inside the file is read in place; one past its end gives its field's error.
    uint64_t id = 0;
    uint32_t json_len = 0;
    if (inside(bytes, pos, df::kPayloadRecordHead)) {
      id = load_le<uint64_t>(bytes.data() + pos);
      json_len = load_le<uint32_t>(bytes.data() + pos + 8);
    } else {
      auto id_field = read_field<uint64_t>(bytes, pos, "payload node_id");
      if (!id_field.ok()) {
        framing = std::move(id_field).error();
        break;
      }
      auto len_field = read_field<uint32_t>(bytes, pos + 8, "payload json_len");
      if (!len_field.ok()) {
        framing = std::move(len_field).error();
        break;
      }
      id = *id_field;
      json_len = *len_field;
    }
    if (id == 0 && json_len == 0) {
      add({0, 0, 0});
      pos += df::kPayloadRecordHead;
      continue;
    }
    // Id 0 is reserved: a live record carrying it cannot come from a save.
    if (id == 0) {
      framing = corrupt(fmt::format(
          "Payload 记录的节点 ID 为 0 (Payload record with reserved node id 0) at offset {}", pos));
      break;
    }
    const uint64_t text = pos + df::kPayloadRecordHead;
    if (sat_add(text, json_len) > end || !inside(bytes, text, json_len)) {
      framing = corrupt("JSON 数据溢出 (JSON data overflow)");
      break;
    }
    // The text is read by the checkers: walked before the record stands.
    cursor.need(text + json_len);
    add({id, text, json_len});
    pos = text + json_len;
  }
  // The writer puts the next block right behind the last record: bytes left over hold
  // records the header's count leaves out, which would be dropped without a word. (An
  // end before the start is the inline loader's vector offset 0 of a file without an
  // inline block: no block end to compare with.)
  if (!framing && count_ == node_count_ && end >= start_ && pos != end) {
    framing = corrupt(fmt::format(
        "Payload 块长度不符 (Payload block length mismatch): {} 条记录止于偏移 {}，块结束于 {} "
        "({} records end at offset {}, the block ends at {})",
        node_count_, pos, end, node_count_, pos, end));
  }
}

// One batch of framed records, [from, to): their checked texts and ids.
struct PayloadBatch {
  size_t from = 0, to = 0;
  std::vector<std::optional<PayloadEntry>> entries;
  std::vector<uint64_t> ids;
  CheckedTexts checked{0, std::nullopt};
};

void check_batch(std::span<const uint8_t> bytes, std::span<const PayloadRecord> records,
                 size_t from, size_t to, PayloadBatch& b) {
  b.from = from;
  b.to = to;
  const auto batch = records.subspan(from, to - from);
  b.entries.clear();
  b.entries.resize(batch.size());
  b.checked = check_texts(bytes, batch, b.entries);
  b.ids.resize(batch.size());
  for (size_t k = 0; k < batch.size(); ++k) b.ids[k] = batch[k].id;
}

// The framed records entered in batches as they are framed: each batch's texts
// checked on the worker threads, then the batch entered in bulk (or, before a text
// that failed, one by one) while the next batch is checked. Errors come out exactly as
// a record-by-record load gives them, the framing's last.
Result<void> load_framed_payloads(MemTableBase& table, std::span<const uint8_t> bytes,
                                  PayloadFrames& frames) {
  constexpr size_t kBatch = size_t{1} << 18;
  if (frames.room > 0) table.reserve_for_load(frames.room);
  const PayloadRecord* records = frames.records();
  // The batch from `from`: up to kBatch records, fewer when the framing ends sooner.
  const auto check_from = [&](size_t from, PayloadBatch& b) {
    const size_t stand = frames.wait_for(from + kBatch);
    check_batch(bytes, {records, stand}, from, std::min(stand, from + kBatch), b);
  };
  PayloadBatch cur, next;
  check_from(0, cur);
  while (true) {
    if (cur.checked.error) {
      RZ_TRY(enter_payloads(table, {records + cur.from, cur.to - cur.from}, cur.entries,
                            cur.checked.first_bad));
      return std::move(*cur.checked.error);
    }
    // The framing may end right at this batch's end: the next batch is then empty.
    const bool more = !frames.over() || frames.wait_for(0) > cur.to;
    tbb::task_group checker;
    if (more) checker.run([&] { check_from(cur.to, next); });
    std::optional<size_t> repeat;
    try {
      repeat = table.load_slots(cur.ids, cur.entries);
    } catch (...) {
      checker.wait();
      throw;
    }
    checker.wait();
    if (repeat) return repeated_id(records[cur.from + *repeat]);
    if (!more) break;
    std::swap(cur, next);
  }
  if (frames.framing) return std::move(*frames.framing);
  return {};
}

}  // namespace

Result<void> load_payloads(MemTableBase& table, std::span<const uint8_t> bytes, uint64_t node_count,
                           uint64_t start, uint64_t end) {
  PayloadFrames frames(bytes, node_count, start, end);
  frames.frame(nullptr);
  return load_framed_payloads(table, bytes, frames);
}

namespace {

using EdgeRecord = MemTableBase::EdgeRecord;

// Edge records written in place by the worker threads: the storage is not filled
// first, which would fault every page of it in on one thread.
class EdgeRecords {
 public:
  EdgeRecords() = default;
  explicit EdgeRecords(size_t capacity) : data_(capacity) {}
  // Record i < capacity, written once before set_size covers it.
  void place(size_t i, const EdgeRecord& r) { ::new (data_.data() + i) EdgeRecord(r); }
  void set_size(size_t n) { size_ = std::min(n, data_.size()); }
  std::span<const EdgeRecord> span() const { return {data_.data(), size_}; }
  // Every place, for reading the records placed so far before the size is set.
  std::span<const EdgeRecord> all() const { return {data_.data(), data_.size()}; }
  void release_later() {
    data_.release_later();
    size_ = 0;
  }

 private:
  UnsetArray<EdgeRecord> data_;
  size_t size_ = 0;
};

// The records of an edge block in file order up to its first bad field, and that
// field's error.
struct EdgeBlock {
  EdgeRecords records;
  std::optional<OrvaneError> framing;
  // With `resolved`, both ends of records [0, size) as slots of the early slot table,
  // and the first record whose ends it refuses (size when none).
  bool resolved = false;
  UnsetArray<uint32_t> src_slot, dst_slot;
  size_t refused = 0;
};

// The slot table the payload records give, for resolving the edges' ends as their
// records are read: set on the framing's thread once the framing is through, so that
// the edge chunks read after that are resolved as they come.
class EarlySlots {
 public:
  // Sets the table from the framed records' ids (a table by id when they are close
  // enough together).
  void set(std::vector<uint64_t> ids) {
    ids_ = std::move(ids);
    dense_ = MemTableBase::dense_slots(ids_);
    publish(dense_.slot.empty() ? kNone : kReady);
  }
  // Published as "no table" however the framing's thread ends without set(), so that
  // no reader waits for good.
  struct Publish {
    EarlySlots& e;
    ~Publish() {
      if (e.state_.load(std::memory_order_relaxed) == kPending) e.publish(kNone);
    }
  };

  bool ready() const { return state_.load(std::memory_order_acquire) == kReady; }
  // Waits until the table is set or known to be missing; whether it is set.
  bool wait() const {
    int s = state_.load(std::memory_order_acquire);
    while (s == kPending) {
      state_.wait(s, std::memory_order_acquire);
      s = state_.load(std::memory_order_acquire);
    }
    return s == kReady;
  }
  std::span<const uint64_t> ids() const { return ids_; }
  const MemTableBase::DenseSlots& dense() const { return dense_; }

 private:
  static constexpr int kPending = 0, kReady = 1, kNone = 2;
  void publish(int s) {
    state_.store(s, std::memory_order_release);
    state_.notify_all();
  }
  std::vector<uint64_t> ids_;
  MemTableBase::DenseSlots dense_;
  std::atomic<int> state_{kPending};
};

// The edge record at pos (whose fixed head the block holds): false with the error of
// its first bad field; true with end set when the block ends inside it (a trailing
// partial record is ignored), else with the record and where the next one starts.
bool read_edge_at(std::span<const uint8_t> bytes, uint64_t pos, uint64_t end, EdgeRecord& rec,
                  uint64_t& next, bool& at_end, std::optional<OrvaneError>& error) {
  at_end = false;
  auto src = read_field<uint64_t>(bytes, pos, "edge src_id");
  if (!src.ok()) {
    error = std::move(src).error();
    return false;
  }
  auto dst = read_field<uint64_t>(bytes, pos + 8, "edge dst_id");
  if (!dst.ok()) {
    error = std::move(dst).error();
    return false;
  }
  auto label_len = read_field<uint16_t>(bytes, pos + 16, "edge label_len");
  if (!label_len.ok()) {
    error = std::move(label_len).error();
    return false;
  }
  const uint64_t label_at = pos + df::kEdgeRecordHead;
  const uint64_t off = label_at + *label_len;
  if (sat_add(off, 4) > end) {
    at_end = true;
    return true;
  }
  // Old files take the block's end from the header unchecked: never read past the file.
  if (!inside(bytes, label_at, *label_len)) {
    error = field_error("edge label", label_at);
    return false;
  }
  const std::string_view label(reinterpret_cast<const char*>(bytes.data() + label_at), *label_len);
  if (!is_valid_utf8(label)) {
    error = corrupt(fmt::format(
        "标签解码错误 (Label decode error): invalid utf-8 sequence in label at offset {}",
        label_at));
    return false;
  }
  auto weight = read_field<float>(bytes, off, "edge weight");
  if (!weight.ok()) {
    error = std::move(weight).error();
    return false;
  }
  rec = EdgeRecord{*src, *dst, label, *weight};
  next = off + 4;
  return true;
}

// Whether the n bytes at p are all below 0x80 (then valid UTF-8).
inline bool label_is_ascii(const uint8_t* p, size_t n) {
  uint64_t high = 0;
  size_t k = 0;
  for (; n - k >= 8; k += 8) high |= load_le<uint64_t>(p + k);
  for (; k < n; ++k) high |= p[k];
  return (high & 0x8080808080808080ull) == 0;
}

// Reads the block as read_edge_at record after record would: one thread hops from
// record to record by the label lengths alone (where each chunk of records starts, and
// how many there are, reading only bytes the walk has passed when there is one), and
// each chunk it has hopped over is read and checked on the worker threads meanwhile.
// The first bad field in file order ends the block.
// With `slots`, the records' ends are resolved against its table as well: each chunk
// read once the table stands right after it, the others at the end.
EdgeBlock read_edge_block(std::span<const uint8_t> bytes, uint64_t start, uint64_t end,
                          const FileWalk* walk = nullptr, const EarlySlots* slots = nullptr) {
  constexpr size_t kChunk = 8192;  // records
  // Every counted record but one whose head lies outside the file takes its fixed bytes
  // inside it: bounds the records and chunks a damaged header can claim.
  const uint64_t limit = std::min<uint64_t>(end, bytes.size());
  const size_t bound =
      limit > start ? static_cast<size_t>((limit - start) / df::kEdgeRecordFixed) + 1 : 1;
  EdgeBlock b;
  b.records = EdgeRecords(bound);
  std::atomic<size_t> first_bad{std::numeric_limits<size_t>::max()};
  std::vector<std::optional<OrvaneError>> errors(bound / kChunk + 1);
  // Chunks whose ends were resolved while the block was read, and the first refused.
  std::vector<uint8_t> chunk_resolved(slots != nullptr ? errors.size() : 0, 0);
  std::atomic<size_t> refused{std::numeric_limits<size_t>::max()};
  const auto lower = [](std::atomic<size_t>& at, size_t i) {
    size_t cur = at.load(std::memory_order_relaxed);
    while (i < cur && !at.compare_exchange_weak(cur, i)) {
    }
  };
  const auto resolve = [&](size_t first, size_t last) {
    const size_t r = MemTableBase::resolve_loaded(b.records.all(), first, last, slots->dense(),
                                                  b.src_slot.data(), b.dst_slot.data());
    if (r < last) lower(refused, r);
  };
  if (slots != nullptr) {
    b.src_slot = UnsetArray<uint32_t>(bound);
    b.dst_slot = UnsetArray<uint32_t>(bound);
  }
  // Records [first, last) of chunk c, the first at pos.
  const auto read_chunk = [&](size_t c, uint64_t pos, size_t first, size_t last) {
    for (size_t i = first; i < last; ++i) {
      if (i >= first_bad.load(std::memory_order_relaxed)) return;
      // A record whole inside the block and the file, with a plain ASCII label (as
      // nearly all are), is taken as read_edge_at would take it, without its checks.
      if (const uint64_t label_at = pos + df::kEdgeRecordHead; label_at <= limit) {
        const uint8_t* p = bytes.data() + pos;
        const uint16_t len = load_le<uint16_t>(p + 16);
        if (limit - label_at >= uint64_t{len} + 4 && label_is_ascii(p + df::kEdgeRecordHead, len)) {
          b.records.place(
              i, EdgeRecord{
                     load_le<uint64_t>(p), load_le<uint64_t>(p + 8),
                     std::string_view(reinterpret_cast<const char*>(p + df::kEdgeRecordHead), len),
                     load_le<float>(p + df::kEdgeRecordHead + len)});
          pos = label_at + len + 4;
          continue;
        }
      }
      EdgeRecord rec{};
      uint64_t next = 0;
      bool at_end = false;
      if (!read_edge_at(bytes, pos, end, rec, next, at_end, errors[c])) {
        lower(first_bad, i);
        return;
      }
      RZ_CHECK(!at_end, "edge block: a counted record runs past the block");
      b.records.place(i, rec);
      pos = next;
    }
    if (slots != nullptr && slots->ready()) {
      resolve(first, last);
      chunk_resolved[c] = 1;
    }
  };
  tbb::task_group readers;
  size_t count = 0;
  size_t handed = 0;           // chunks handed to the workers
  uint64_t chunk_pos = start;  // where chunk `handed` starts
  try {
    WalkCursor cursor(walk);
    uint64_t pos = start;
    for (; sat_add(pos, df::kEdgeRecordHead) <= end;) {
      if (count == (handed + 1) * kChunk) {
        readers.run([&read_chunk, c = handed, at = chunk_pos] {
          read_chunk(c, at, c * kChunk, (c + 1) * kChunk);
        });
        ++handed;
        chunk_pos = pos;
      }
      // A head outside the file: the record's own read gives the error.
      if (!inside(bytes, pos, df::kEdgeRecordHead)) {
        ++count;
        break;
      }
      cursor.need(pos + df::kEdgeRecordHead);
      const uint64_t off = pos + df::kEdgeRecordHead + load_le<uint16_t>(bytes.data() + pos + 16);
      if (sat_add(off, 4) > end) break;
      ++count;
      pos = off + 4;
    }
    RZ_CHECK(count <= bound, "edge block: more records than the bound");
    // The last record's label and weight.
    cursor.need(pos);
    if (count > handed * kChunk) read_chunk(handed, chunk_pos, handed * kChunk, count);
  } catch (...) {
    readers.wait();
    throw;
  }
  readers.wait();
  const size_t bad = std::min(count, first_bad.load());
  b.records.set_size(bad);
  if (bad < count) b.framing = std::move(errors[bad / kChunk]);
  if (slots != nullptr && slots->wait()) {
    // The chunks read before the table stood (and one cut short by a bad field).
    tbb::parallel_for(tbb::blocked_range<size_t>(0, (bad + kChunk - 1) / kChunk, 1),
                      [&](const tbb::blocked_range<size_t>& r) {
                        for (size_t c = r.begin(); c < r.end(); ++c) {
                          if (!chunk_resolved[c])
                            resolve(c * kChunk, std::min(bad, (c + 1) * kChunk));
                        }
                      });
    b.resolved = true;
    b.refused = std::min(bad, refused.load());
  }
  return b;
}

// The records before a bad field are linked in one bulk step; an error among them
// comes first, as linking record by record would give it.
Result<void> link_edge_block(MemTableBase& table, EdgeBlock block) {
  RZ_TRY(table.link_loaded(block.records.span()));
  if (block.framing) return std::move(*block.framing);
  return {};
}

// The payload block (from payload_start to payload_end) and the edge block of a new
// table, then `between` (the vectors, whose errors come between the two blocks'),
// with the errors in file order as loading one block after the other gives them. The
// payload records are framed on a thread of their own and checked and entered batch by
// batch behind the framing; beside them the edge block is read, its records' ends
// resolved to slots as they are read once the framing has given every slot's id (the
// payload block comes first in the file, so mostly while the walk is still going),
// and the edges linked (the payloads and the edges touch different parts of the
// table). With a walk, each reads the file behind it.
template <class Between>
Result<void> load_records(MemTableBase& table, std::span<const uint8_t> bytes, const MainHeader& h,
                          uint64_t payload_end, const FileWalk* walk, Between&& between) {
  PayloadFrames frames(bytes, h.node_count, h.payload_offset, payload_end);
  EdgeBlock edges;
  // The slots a complete payload load leaves; with a bad field the load fails first.
  EarlySlots slots;
  MemTableBase::EarlyLink early;
  // The large temporaries are unmapped off the open's path once the threads below are
  // joined (their destruction comes first): at a million nodes that took 30-60 ms.
  struct ReleaseLater {
    PayloadFrames& frames;
    EdgeBlock& edges;
    ~ReleaseLater() {
      frames.release_later();
      edges.records.release_later();
      edges.src_slot.release_later();
      edges.dst_slot.release_later();
    }
  } release_later{frames, edges};
  // A small file is read in turn on this thread (the framing first: the edges wait
  // for it): threads would cost more than they save.
  const bool beside = walk != nullptr && bytes.size() > FileWalk::kStep;
  Beside framer(beside, [&] {
    EarlySlots::Publish publish{slots};
    frames.frame(walk);
    if (frames.framing) return;
    const size_t framed = frames.wait_for(std::numeric_limits<size_t>::max());
    std::vector<uint64_t> ids(framed);
    for (size_t k = 0; k < framed; ++k) ids[k] = frames.records()[k].id;
    tbb::this_task_arena::isolate([&] { slots.set(std::move(ids)); });
  });
  Beside edge_work(beside, [&] {
    tbb::this_task_arena::isolate([&] {
      edges = read_edge_block(bytes, h.edge_offset, h.edge_end, walk, &slots);
      if (!edges.resolved) return;
      const size_t n = edges.records.span().size();
      early = table.link_loaded_resolved(edges.records.span(), {edges.src_slot.data(), n},
                                         {edges.dst_slot.data(), n}, edges.refused, slots.ids());
    });
  });
  std::optional<Result<void>> first;
  tbb::this_task_arena::isolate([&] { first.emplace(load_framed_payloads(table, bytes, frames)); });
  framer.join();
  if (first->ok()) first.emplace(between());
  edge_work.join();
  RZ_TRY(std::move(*first));
  // The records before a bad field are linked in one bulk step; an error among them
  // comes first, as linking record by record would give it.
  RZ_TRY(table.finish_early_link(edges.records.span(), slots.ids(), early));
  if (edges.framing) return std::move(*edges.framing);
  return {};
}

}  // namespace

Result<void> load_edges(MemTableBase& table, std::span<const uint8_t> bytes, uint64_t start,
                        uint64_t end) {
  return link_edge_block(table, read_edge_block(bytes, start, end));
}

namespace {

// The signature block copied out of the file, or the warning that skips it (logged
// when the block is installed, so a load that fails first logs nothing of it).
struct BqBlock {
  std::optional<SlotSignatures> sigs;
  std::string warning;
};

// The signature block's checks: false with the warning (or nothing) when it is skipped,
// else true with its count, where its signatures start and its copy sized (unset).
bool start_bq_block(std::span<const uint8_t> bytes, uint64_t bq_offset, uint64_t dim, BqBlock& b,
                    uint64_t& count, uint64_t& first) {
  const uint64_t len = bytes.size();
  uint64_t count_end = 0;
  if (__builtin_add_overflow(bq_offset, 8, &count_end)) {
    b.warning = "BQ 块计数偏移溢出，跳过恢复";
    return false;
  }
  if (bq_offset == 0 || count_end > len) return false;
  count = load_le<uint64_t>(bytes.data() + bq_offset);
  if (count == 0) return false;
  uint64_t block = 0, end = 0;
  if (__builtin_mul_overflow(count, df::kBqSignatureBytes, &block)) {
    b.warning = "BQ 块长度溢出，跳过恢复";
    return false;
  }
  if (__builtin_add_overflow(count_end, block, &end)) {
    b.warning = "BQ 块结束偏移溢出，跳过恢复";
    return false;
  }
  if (end > len) {
    b.warning = fmt::format(
        "BQ Block 数据不完整 (BQ Block data incomplete)（需要 {} 字节，文件仅剩 {} 字节），跳过恢复",
        block, len - count_end);
    return false;
  }
  // Room for an eighth more, so that the first saves after inserts extend it in place
  // (untouched room costs address space only).
  b.sigs.emplace(dim);
  b.sigs->reserve(static_cast<size_t>(count + count / 8));
  b.sigs->resize_for_overwrite(static_cast<size_t>(count));
  first = count_end;
  return true;
}

// The signature block is copied in pieces on the worker threads (it is large: 384
// bytes a slot, each signature narrowed to its dim's words).
constexpr uint64_t kBqPiece = 65536;  // signatures

void copy_bq_piece(const uint8_t* src, SlotSignatures& dst, uint64_t count, uint64_t p) {
  const uint64_t a = p * kBqPiece, n = std::min(count - a, kBqPiece);
  for (uint64_t i = a; i < a + n; ++i) {
    dst.set_padded(static_cast<size_t>(i), src + i * df::kBqSignatureBytes);
  }
}

BqBlock read_bq_block(std::span<const uint8_t> bytes, uint64_t bq_offset, uint64_t dim) {
  BqBlock b;
  uint64_t count = 0, first = 0;
  if (!start_bq_block(bytes, bq_offset, dim, b, count, first)) return b;
  tbb::parallel_for(tbb::blocked_range<uint64_t>(0, (count + kBqPiece - 1) / kBqPiece, 1),
                    [&](const tbb::blocked_range<uint64_t>& r) {
                      for (uint64_t p = r.begin(); p < r.end(); ++p) {
                        copy_bq_piece(bytes.data() + first, *b.sigs, count, p);
                      }
                    });
  return b;
}

// The signature block copied behind a walk: each piece handed to the workers as soon as
// the walk has passed it, so that the copy ends with the walk instead of after it.
class BqBehindWalk {
 public:
  BqBehindWalk(std::span<const uint8_t> bytes, uint64_t bq_offset, uint64_t dim)
      : bytes_(bytes), bq_offset_(bq_offset), dim_(dim) {}
  BqBehindWalk(const BqBehindWalk&) = delete;
  BqBehindWalk& operator=(const BqBehindWalk&) = delete;
  ~BqBehindWalk() { wait(); }

  // FileWalk's `passed`, on the walk's thread: the walk has passed [0, walked). Its
  // last call (`over`) waits for the pieces, so that they are done on that thread's
  // watch (the thread that handed them out) before it ends.
  void passed(uint64_t walked, bool over) {
    try {
      // A walk stopped early (a load that failed) hands out nothing more.
      if (!over || walked == bytes_.size()) hand_out(walked);
    } catch (...) {
      wait();
      throw;
    }
    if (over) wait();
  }
  // Once the walk is through: the copy, or the warning that skips it.
  BqBlock take() {
    wait();
    return std::move(block_);
  }

 private:
  void hand_out(uint64_t walked) {
    if (!started_) {
      // The count is read once walked; one past the file's end is refused at the end.
      uint64_t count_end = 0;
      const bool overflow = __builtin_add_overflow(bq_offset_, 8, &count_end);
      if (walked < bytes_.size() && (overflow || walked < count_end)) return;
      started_ = true;
      copying_ = start_bq_block(bytes_, bq_offset_, dim_, block_, count_, first_);
    }
    if (!copying_) return;
    const uint64_t pieces = (count_ + kBqPiece - 1) / kBqPiece;
    const uint64_t end = first_ + count_ * df::kBqSignatureBytes;
    for (; next_ < pieces; ++next_) {
      if (std::min(first_ + (next_ + 1) * kBqPiece * df::kBqSignatureBytes, end) > walked) break;
      tasks_.run(
          [this, p = next_] { copy_bq_piece(bytes_.data() + first_, *block_.sigs, count_, p); });
    }
  }
  void wait() noexcept {
    try {
      tasks_.wait();
    } catch (...) {
    }
  }

  std::span<const uint8_t> bytes_;
  uint64_t bq_offset_, dim_;
  bool started_ = false, copying_ = false;
  uint64_t count_ = 0, first_ = 0, next_ = 0;
  BqBlock block_;
  tbb::task_group tasks_;
};

template <VectorElement T>
void install_bq_block(MemTable<T>& table, BqBlock block) {
  if (!block.warning.empty()) RZ_LOG_WARN(df::kLogTarget, "{}", block.warning);
  if (!block.sigs) return;
  const uint64_t count = block.sigs->size();
  table.set_bq_signatures(std::move(*block.sigs));
  table.set_bq_dirty(false);
  RZ_LOG_INFO(df::kLogTarget,
              "从 .odb 恢复了 {} 个 BQ 签名 (Restored {} BQ signatures from .odb)（零拷贝加载）",
              count, count);
}

}  // namespace

template <VectorElement T>
void load_bq_block(MemTable<T>& table, std::span<const uint8_t> bytes, uint64_t bq_offset) {
  install_bq_block(table, read_bq_block(bytes, bq_offset, table.dim()));
}

namespace {

// The three loaders, reading the file behind `walk` when there is one.
template <VectorElement T>
Result<MemTable<T>> v1_rom(std::span<const uint8_t> bytes, const MainHeader& h,
                           const FileWalk* walk) {
  MemTable<T> t = fresh_table<T>(h);
  RZ_ASSIGN_OR_RETURN(uint64_t block, vector_bytes(h.node_count, h.dim, sizeof(T)));
  uint64_t end = 0;
  if (__builtin_add_overflow(h.vector_offset, block, &end)) {
    return corrupt("向量块结束偏移溢出 (Vector block end overflow)");
  }
  if (end > bytes.size()) return corrupt("向量块超出文件大小 (Vector block exceeds file size)");
  RZ_TRY(load_records(t, bytes, h, h.vector_offset, walk, [&]() -> Result<void> {
    const uint64_t slots = t.slot_count();
    if (auto r = t.vectors_mut().try_reserve_nodes(slots); !r.ok()) {
      return corrupt("向量块声明的元素数量无法安全分配 (Vector block allocation rejected)");
    }
    // Copied slot by slot through an aligned buffer: the block may sit at any offset.
    std::vector<T> v(static_cast<size_t>(h.dim));
    const size_t vbytes = v.size() * sizeof(T);
    for (uint64_t s = 0; s < slots; ++s) {
      std::memcpy(v.data(), bytes.data() + h.vector_offset + s * vbytes, vbytes);
      t.vectors_mut().append(v);
    }
    zero_free_slots(t);
    return {};
  }));
  check_pool_matches(t);
  return t;
}

template <VectorElement T>
Result<MemTable<T>> v2(std::span<const uint8_t> bytes, const MainHeader& h, FileSystem& fs,
                       const std::string& vec_path, const FileWalk* walk) {
  MemTable<T> t = fresh_table<T>(h);
  if (h.node_count > 0) RZ_TRY(t.vectors_mut().attach_file(fs, vec_path, h.node_count));
  RZ_TRY(load_records(t, bytes, h, h.edge_offset, walk, [&]() -> Result<void> {
    zero_free_slots(t);
    return {};
  }));
  check_pool_matches(t);
  return t;
}

template <VectorElement T>
Result<MemTable<T>> v2_metadata_only(std::span<const uint8_t> bytes, const MainHeader& h,
                                     FileSystem& fs, const std::string& vec_path,
                                     const FileWalk* walk) {
  MemTable<T> t = fresh_table<T>(h);
  RZ_TRY(load_records(t, bytes, h, h.edge_offset, walk, [&]() -> Result<void> {
    const uint64_t slots = t.slot_count();
    if (slots > 0) {
      RZ_ASSIGN_OR_RETURN(uint64_t need, vector_bytes(slots, h.dim, sizeof(T)));
      const uint64_t have = file_size_or(fs, vec_path, 0);
      if (have < need) {
        return corrupt(fmt::format(
            "向量文件过短 (Vector file too short): {} 为 {} 字节，主文件的 {} 个槽位需要 {} 字节 "
            "({} bytes, the main file's {} slots need {})",
            vec_path, have, slots, need, have, slots, need));
      }
      RZ_TRY(t.vectors_mut().attach_file(fs, vec_path, slots));
      t.vectors_mut().mark_base_dirty();
    }
    zero_free_slots(t);
    return {};
  }));
  check_pool_matches(t);
  return t;
}

}  // namespace

template <VectorElement T>
Result<MemTable<T>> load_v1_rom(std::span<const uint8_t> bytes, const MainHeader& h) {
  return v1_rom<T>(bytes, h, nullptr);
}

template <VectorElement T>
Result<MemTable<T>> load_v2(std::span<const uint8_t> bytes, const MainHeader& h, FileSystem& fs,
                            const std::string& vec_path) {
  return v2<T>(bytes, h, fs, vec_path, nullptr);
}

template <VectorElement T>
Result<MemTable<T>> load_v2_metadata_only(std::span<const uint8_t> bytes, const MainHeader& h,
                                          FileSystem& fs, const std::string& vec_path) {
  return v2_metadata_only<T>(bytes, h, fs, vec_path, nullptr);
}

template <VectorElement T>
Result<MemTable<T>> load_main_bytes(std::span<const uint8_t> bytes) {
  RZ_ASSIGN_OR_RETURN(MainHeader h, check_main_header(bytes));
  std::optional<Result<MemTable<T>>> t;
  {
    FileWalk walk(bytes);
    t.emplace(v1_rom<T>(bytes, h, &walk));
  }
  RZ_ASSIGN_OR_RETURN(MemTable<T> table, std::move(*t));
  load_bq_block(table, bytes, h.bq_offset);
  return table;
}

// A store whose element type is not recorded (saved before P.dtype existed): a vector
// file that a save made under the marker holds exactly slots x dim elements, so a file
// that fits another element size exactly was written under that type and would be
// misread as this one.
template <VectorElement T>
Result<void> check_vec_element_size(FileSystem& fs, const std::string& vec, const MainHeader& h) {
  uint64_t elements = 0;
  if (__builtin_mul_overflow(h.node_count, uint64_t{h.dim}, &elements) || elements == 0) {
    return {};
  }
  auto size = file_size_at(fs, vec);
  if (!size.ok() || *size % elements != 0) return {};
  const uint64_t each = *size / elements;
  const std::string_view stored = element_name_of_size(each);
  if (each != sizeof(T) && !stored.empty()) return dtype_mismatch(stored, VectorType<T>::kName);
  return {};
}

template <VectorElement T>
Result<std::optional<MemTable<T>>> load(FileSystem& fs, const std::string& path,
                                        const LoadOptions& options) {
  const DataPaths paths(path);
  RZ_ASSIGN_OR_RETURN(std::optional<MainFile> file, MainFile::open(fs, path));
  if (!file) {
    RZ_TRY(check_no_saved_files(fs, paths));
    return std::optional<MemTable<T>>();
  }
  RZ_ASSIGN_OR_RETURN(bool type_recorded, check_dtype_file(fs, paths, VectorType<T>::kName));
  const MainHeader& h = file->header();
  const std::span<const uint8_t> bytes = file->bytes();
  // What the open ahead will load (the records include deleted ones until the next save).
  RZ_LOG_INFO(df::kLogTarget, "正在加载：{}，{} 条节点记录 (Loading {}: {} node records)", path,
              h.node_count, path, h.node_count);

  auto vec_size = file_size_at(fs, paths.vec);
  if (!vec_size.ok() && h.vector_offset == 0 && h.node_count > 0 && present_at(fs, paths.vec)) {
    // There but unreadable (no permission, say): its own error, not a missing file.
    return OrvaneError(std::move(vec_size).error());
  }
  const bool have_vec = vec_size.ok();
  if (h.vector_offset == 0 && h.node_count > 0 && !have_vec) {
    // Every save that leaves slots without inline vectors wrote the vector file first.
    return corrupt(fmt::format(
        "向量文件缺失 (Vector file missing): {}，主文件记录了 {} 个槽位 (the main file holds {} "
        "slots)",
        paths.vec, h.node_count, h.node_count));
  }
  // The file is read front to back by the walk; the signature block, its last part, is
  // copied out behind it, while the loader works on the rest.
  BqBehindWalk bq(bytes, h.bq_offset, h.dim);
  FileWalk walk(bytes, [&](uint64_t walked, bool over) { bq.passed(walked, over); });
  const auto loaded = [&]() -> Result<MemTable<T>> {
    if (h.vector_offset != 0 || !have_vec) {
      return v1_rom<T>(bytes, h, &walk);
    }
    if (validate_flush_marker(fs, paths.marker, paths.main, paths.vec)) {
      if (!type_recorded) RZ_TRY(check_vec_element_size<T>(fs, paths.vec, h));
      return v2<T>(bytes, h, fs, paths.vec, &walk);
    }
    RZ_LOG_WARN(df::kLogTarget,
                "检测到 .odb/.vec 跨文件撕裂 (Cross-file tear detected)（.flush_ok "
                "标记缺失或不匹配），直接进入安全降级恢复 (metadata-only)，依赖 WAL 回放数据");
    return v2_metadata_only<T>(bytes, h, fs, paths.vec, &walk);
  };
  RZ_ASSIGN_OR_RETURN(MemTable<T> loaded_table, loaded());
  walk.finish();
  std::optional<MemTable<T>> table(std::move(loaded_table));
  install_bq_block(*table, bq.take());
  // Zeroed vectors no longer match the stored signatures.
  if (!table->vectors().has_map() && h.vector_offset == 0 && table->slot_count() > 0) {
    table->set_bq_dirty(true);
  }
  MainCrc main_crc(fs, paths.main, bytes);
  load_zevuza_index(*table, paths, fs, main_crc);
  if (options.load_text_index) {
    load_text_index(*table, paths, fs, main_crc);
  } else if (present_at(fs, paths.text)) {
    // The file stays authoritative until this store's first text change loads it.
    table->text_index_mut().set_file_authority(false);
  }
  // Nothing loaded refers to the file's bytes: its mapping (every page of the file)
  // is removed off the open's path.
  file->release_later();
  return table;
}

#define RZ_LOADERS(T)                                                                       \
  template Result<std::optional<MemTable<T>>> load<T>(FileSystem&, const std::string&,      \
                                                      const LoadOptions&);                  \
  template Result<MemTable<T>> load_v1_rom<T>(std::span<const uint8_t>, const MainHeader&); \
  template Result<MemTable<T>> load_v2<T>(std::span<const uint8_t>, const MainHeader&,      \
                                          FileSystem&, const std::string&);                 \
  template Result<MemTable<T>> load_v2_metadata_only<T>(                                    \
      std::span<const uint8_t>, const MainHeader&, FileSystem&, const std::string&);        \
  template Result<MemTable<T>> load_main_bytes<T>(std::span<const uint8_t>);
RZ_FOR_EACH_ELEMENT(RZ_LOADERS)

}  // namespace ruzorira::file_format
