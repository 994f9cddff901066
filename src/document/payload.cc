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
  e.raw_ = std::move(text);
  e.raw_.shrink_to_fit();
  e.parsed_ = std::move(value);
  e.state_.store(kParsed, std::memory_order_relaxed);
  return e;
}

PayloadEntry PayloadEntry::from_written_text(std::string text) {
  PayloadEntry e;
  e.raw_ = std::move(text);
  e.raw_.shrink_to_fit();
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
  e.raw_.assign(bytes.data(), bytes.size());
  e.raw_.shrink_to_fit();
  return e;
}

namespace {
std::atomic<uint64_t> g_parse_count{0};
}  // namespace

uint64_t TEST_payload_parse_count() { return g_parse_count.load(std::memory_order_relaxed); }

const Json& PayloadEntry::parse_slow() const {
  uint32_t expected = kEmpty;
  if (state_.compare_exchange_strong(expected, kParsing, std::memory_order_acquire)) {
    g_parse_count.fetch_add(1, std::memory_order_relaxed);
    Json v;  // null unless the text parses
    try {
      auto r = parse_json(raw_);
      if (r.ok()) v = std::move(r).value();
    } catch (...) {
      // Out of memory while building: the value reads as null like any other failure.
    }
    parsed_ = std::move(v);
    if (sink_ != nullptr && sink_->measure != nullptr)
      sink_->bytes.fetch_add(sink_->measure(parsed_), std::memory_order_relaxed);
    state_.store(kParsed, std::memory_order_release);
    state_.notify_all();
    return parsed_;
  }
  while (expected != kParsed) {
    state_.wait(expected, std::memory_order_acquire);
    expected = state_.load(std::memory_order_acquire);
  }
  return parsed_;
}

PayloadEntry::PayloadEntry(const PayloadEntry& o) : raw_(o.raw_) {
  if (o.state_.load(std::memory_order_acquire) == kParsed) {
    parsed_ = o.parsed_;
    state_.store(kParsed, std::memory_order_relaxed);
  }
}

PayloadEntry::PayloadEntry(PayloadEntry&& o) noexcept
    : raw_(std::move(o.raw_)), sink_(std::exchange(o.sink_, nullptr)) {
  if (o.state_.load(std::memory_order_acquire) == kParsed) {
    parsed_ = std::move(o.parsed_);
    state_.store(kParsed, std::memory_order_relaxed);
  }
  o.state_.store(kEmpty, std::memory_order_relaxed);
}

PayloadEntry& PayloadEntry::operator=(const PayloadEntry& o) {
  if (this != &o) *this = PayloadEntry(o);
  return *this;
}

PayloadEntry& PayloadEntry::operator=(PayloadEntry&& o) noexcept {
  if (this == &o) return *this;
  raw_ = std::move(o.raw_);
  sink_ = std::exchange(o.sink_, nullptr);
  if (o.state_.load(std::memory_order_acquire) == kParsed) {
    parsed_ = std::move(o.parsed_);
    state_.store(kParsed, std::memory_order_relaxed);
  } else {
    parsed_ = Json();
    state_.store(kEmpty, std::memory_order_relaxed);
  }
  o.state_.store(kEmpty, std::memory_order_relaxed);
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
