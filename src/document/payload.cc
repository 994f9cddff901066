#include "document/payload.h"

#include <cstring>
#include <utility>
#include <vector>

namespace ruzorira {

// ---------------------------------------------------------------- entry

Result<std::string> payload_text(const Json& value) {
  if (json_depth(value) > kJsonMaxDepth)
    return OrvaneError::invalid_input(
        "payload 嵌套层数超过 127 (Payload nested deeper than 127 levels)");
  std::string text;
  if (!append_compact_json(text, value))
    return OrvaneError::invalid_input(
        "payload 包含非法 UTF-8 字符串 (Payload contains a string that is not valid UTF-8)");
  return text;
}

Result<PayloadEntry> PayloadEntry::from_value(Json value) {
  // The text holds null for a NaN or infinite float; keep the value the same, so a
  // restart reads back what memory held.
  replace_non_finite_with_null(value);
  RZ_ASSIGN_OR_RETURN(std::string text, payload_text(value));
  PayloadEntry e;
  e.set_text(text);
  e.parsed_.store(new Json(std::move(value)), std::memory_order_relaxed);
  return e;
}

PayloadEntry PayloadEntry::from_written_text(std::string text) {
  PayloadEntry e;
  e.set_text(text);
  return e;
}

Result<PayloadEntry> PayloadEntry::from_raw(std::string_view bytes) {
  auto ok = validate_json(bytes);
  if (!ok.ok()) {
    const JsonParseError& err = ok.error();
    const char* head = err.code == JsonParseError::Code::TrailingCharacters
                           ? "JSON 尾部数据无效 (Invalid JSON tail): "
                           : "JSON 解析错误 (JSON parse error): ";
    return OrvaneError::corrupted_file(head + err.message());
  }
  PayloadEntry e;
  e.set_text(bytes);
  return e;
}

namespace {
std::atomic<uint64_t> g_parse_count{0};
// What an entry reads as when its parsed value could not even be allocated.
const Json kNullValue;
}  // namespace

const Json PayloadEntry::kParsing;

// One entry a node in a map that is up to half empty: every word counts.
static_assert(sizeof(PayloadEntry) == 4 * sizeof(void*));

uint64_t TEST_payload_parse_count() { return g_parse_count.load(std::memory_order_relaxed); }

void PayloadEntry::set_text(std::string_view bytes) {
  if (bytes.size() <= kInline) {
    std::memcpy(inline_, bytes.data(), bytes.size());
  } else {
    heap_ = new char[bytes.size()];
    std::memcpy(heap_, bytes.data(), bytes.size());
  }
  size_ = bytes.size();
}

void PayloadEntry::free_text() {
  if (size_ > kInline) delete[] heap_;
  heap_ = nullptr;
  size_ = 0;
}

void PayloadEntry::free_parsed() {
  // The writer holds the entry: a plain load and store, not a locked exchange (an
  // open frees and moves a million entries).
  const Json* p = parsed_.load(std::memory_order_acquire);
  if (p == nullptr) return;
  parsed_.store(nullptr, std::memory_order_relaxed);
  if (p != &kNullValue && p != &kParsing) delete p;
}

void PayloadEntry::take(PayloadEntry& o) noexcept {
  if (o.size_ <= kInline) {
    std::memcpy(inline_, o.inline_, kInline);
  } else {
    heap_ = o.heap_;
  }
  size_ = std::exchange(o.size_, 0);
  o.heap_ = nullptr;
  parsed_.store(o.parsed_.load(std::memory_order_acquire), std::memory_order_relaxed);
  o.parsed_.store(nullptr, std::memory_order_relaxed);
  sink_ = std::exchange(o.sink_, nullptr);
}

PayloadEntry::~PayloadEntry() {
  free_text();
  free_parsed();
}

const Json& PayloadEntry::parse_slow() const {
  const Json* expected = nullptr;
  if (parsed_.compare_exchange_strong(expected, &kParsing, std::memory_order_acquire)) {
    g_parse_count.fetch_add(1, std::memory_order_relaxed);
    const Json* done = &kNullValue;
    try {
      Json v;  // null unless the text parses
      auto r = parse_json(raw());
      if (r.ok()) v = std::move(r).value();
      done = new Json(std::move(v));
    } catch (...) {
      // Out of memory while building: the value reads as null like any other failure.
    }
    if (sink_ != nullptr && sink_->measure != nullptr)
      sink_->bytes.fetch_add(sink_->measure(*done), std::memory_order_relaxed);
    parsed_.store(done, std::memory_order_release);
    parsed_.notify_all();
    return *done;
  }
  while (expected == &kParsing) {
    parsed_.wait(expected, std::memory_order_acquire);
    expected = parsed_.load(std::memory_order_acquire);
  }
  return *expected;
}

PayloadEntry::PayloadEntry(const PayloadEntry& o) {
  set_text(o.raw());
  if (o.is_parsed()) {
    try {
      parsed_.store(new Json(o.get()), std::memory_order_relaxed);
    } catch (...) {
      free_text();  // no destructor runs for an object whose constructor throws
      throw;
    }
  }
}

PayloadEntry::PayloadEntry(PayloadEntry&& o) noexcept { take(o); }

PayloadEntry& PayloadEntry::operator=(const PayloadEntry& o) {
  if (this != &o) *this = PayloadEntry(o);
  return *this;
}

PayloadEntry& PayloadEntry::operator=(PayloadEntry&& o) noexcept {
  if (this == &o) return *this;
  free_text();
  free_parsed();
  take(o);
  return *this;
}

// ---------------------------------------------------------------- SipHash-1-3

namespace {

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  uint64_t v0 = 0x736f6d6570736575ULL;  // k0 = k1 = 0
  uint64_t v1 = 0x646f72616e646f6dULL;
  uint64_t v2 = 0x6c7967656e657261ULL;
  uint64_t v3 = 0x7465646279746573ULL;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void block(uint64_t m) {
    v3 ^= m;
    round();  // one compression round
    v0 ^= m;
  }
};

inline uint64_t load_le64(const unsigned char* p) {
  uint64_t x = 0;
  for (int i = 7; i >= 0; --i) x = (x << 8) | p[i];
  return x;
}

}  // namespace

uint64_t leaf_hash(std::string_view text) {
  SipState s;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  const size_t total = n + 1;  // the 0xFF terminator counts in the length
  size_t i = 0;
  for (; i + 8 <= n; i += 8) s.block(load_le64(p + i));
  // The last block: the remaining text bytes, then 0xFF, possibly spilling into a
  // block of its own when the text fills this one.
  unsigned char tail[8] = {0};
  size_t t = n - i;
  std::memcpy(tail, p + i, t);
  tail[t] = 0xFF;
  ++t;
  if (t == 8) {
    s.block(load_le64(tail));
    std::memset(tail, 0, sizeof tail);
    t = 0;
  }
  uint64_t last = (static_cast<uint64_t>(total & 0xFF)) << 56;
  for (size_t k = 0; k < t; ++k) last |= static_cast<uint64_t>(tail[k]) << (8 * k);
  s.block(last);
  s.v2 ^= 0xFF;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// ---------------------------------------------------------------- flattening

void flatten_and_hash_json(std::string_view prefix, const Json& value, uint64_t& mask) {
  // Iterative walk (payload depth is bounded only by its producer). Children are
  // pushed in reverse so leaves are visited in document order.
  struct Pending {
    const Json* v;
    std::string prefix;
  };
  std::string leaf;
  std::vector<Pending> work;
  work.push_back({&value, std::string(prefix)});
  while (!work.empty()) {
    Pending cur = std::move(work.back());
    work.pop_back();
    const Json& v = *cur.v;
    switch (v.type()) {
      case Json::value_t::null:
      case Json::value_t::discarded:
        break;
      case Json::value_t::boolean:
        leaf = cur.prefix;
        leaf += v.get<bool>() ? ":true" : ":false";
        mask |= leaf_bit(leaf);
        break;
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned:
      case Json::value_t::number_float:
        leaf = cur.prefix;
        leaf.push_back(':');
        append_json_number(leaf, v);
        mask |= leaf_bit(leaf);
        break;
      case Json::value_t::string:
        leaf = cur.prefix;
        leaf.push_back(':');
        leaf += v.get_ref<const std::string&>();
        mask |= leaf_bit(leaf);
        break;
      case Json::value_t::array:
        for (auto it = v.crbegin(); it != v.crend(); ++it) work.push_back({&*it, cur.prefix});
        break;
      case Json::value_t::object:
        for (auto it = v.crbegin(); it != v.crend(); ++it) {
          std::string p = cur.prefix;
          if (!p.empty()) p.push_back('.');
          p += it.key();
          work.push_back({&it.value(), std::move(p)});
        }
        break;
      case Json::value_t::binary:
        for (uint8_t b : v.get_binary()) {
          leaf = cur.prefix;
          leaf.push_back(':');
          leaf += std::to_string(b);
          mask |= leaf_bit(leaf);
        }
        break;
    }
  }
}

}  // namespace ruzorira
