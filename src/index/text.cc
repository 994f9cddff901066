#include "index/text.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <functional>
#include <limits>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>
#include <unicode/ucasemap.h>

#include "base/serial.h"
#include "index/text_bm25.h"
#include "index/text_format.h"

namespace ruzorira {

namespace {

// ---------------------------------------------------------------------------
// Lower-casing

const UCaseMap* root_case_map() {
  static const UCaseMap* map = [] {
    UErrorCode st = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", 0, &st);  // "" is the root locale
    RZ_CHECK(U_SUCCESS(st) && m != nullptr, "cannot open the root-locale case map");
    return m;
  }();
  return map;
}

bool is_ascii(std::string_view s) {
  unsigned char acc = 0;
  for (char c : s) acc |= static_cast<unsigned char>(c);
  return acc < 0x80;
}

void append_ascii_lower(std::string_view s, std::string& out) {
  const size_t base = out.size();
  out.resize(base + s.size());
  char* d = out.data() + base;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    d[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
  }
}

// ICU takes 32-bit lengths; longer texts are cut where cutting cannot change the
// result: before an ASCII space or digit, which is neither cased nor
// case-ignorable, so the final-sigma context never reaches across the cut.
constexpr size_t kIcuChunk = size_t{64} << 20;

size_t cut_point(std::string_view s) {
  if (s.size() <= kIcuChunk) return s.size();
  for (size_t i = kIcuChunk; i > kIcuChunk / 2; --i) {
    char c = s[i];
    if (c == ' ' || c == '\n' || c == '\t' || (c >= '0' && c <= '9')) return i;
  }
  size_t i = kIcuChunk;  // no safe cut: at least keep characters whole
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i == 0 ? kIcuChunk : i;
}

void append_icu_lower(std::string_view s, std::string& out) {
  const size_t base = out.size();
  size_t cap = s.size() + s.size() / 2 + 16;
  for (int attempt = 0; attempt < 2; ++attempt) {
    out.resize(base + cap);
    UErrorCode st = U_ZERO_ERROR;
    int32_t n = ucasemap_utf8ToLower(root_case_map(), out.data() + base, static_cast<int32_t>(cap),
                                     s.data(), static_cast<int32_t>(s.size()), &st);
    if (U_SUCCESS(st) || st == U_STRING_NOT_TERMINATED_WARNING) {
      out.resize(base + static_cast<size_t>(n));
      return;
    }
    if (st != U_BUFFER_OVERFLOW_ERROR || n < 0) break;
    cap = static_cast<size_t>(n);
  }
  // ICU refused the text: lower-case what ASCII there is rather than fail.
  out.resize(base);
  append_ascii_lower(s, out);
}

void lower_into(std::string_view text, std::string& out) {
  out.clear();
  if (is_ascii(text)) {
    append_ascii_lower(text, out);
    return;
  }
  while (!text.empty()) {
    size_t cut = cut_point(text);
    append_icu_lower(text.substr(0, cut), out);
    text.remove_prefix(cut);
  }
}

// ---------------------------------------------------------------------------
// Code-point classes

bool is_cjk(uint32_t cp) {
  return (cp >= 0x3040 && cp <= 0x30FF) ||  // hiragana, katakana
         (cp >= 0x3400 && cp <= 0x9FFF) ||  // CJK unified ideographs and extension A
         (cp >= 0xAC00 && cp <= 0xD7AF);    // Hangul syllables
}

// Decodes one UTF-8 character at s[i]; returns its length, or 1 with cp = -1 for
// a byte that does not start a well-formed character.
size_t decode(std::string_view s, size_t i, uint32_t& cp) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  unsigned c = p[i];
  size_t len;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07;
  } else {
    cp = UINT32_MAX;
    return 1;
  }
  if (n - i < len) {
    cp = UINT32_MAX;
    return 1;
  }
  for (size_t k = 1; k < len; ++k) {
    if ((p[i + k] & 0xC0) != 0x80) {
      cp = UINT32_MAX;
      return 1;
    }
    cp = (cp << 6) | (p[i + k] & 0x3F);
  }
  static constexpr uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    cp = UINT32_MAX;
    return 1;
  }
  return len;
}

// Walks lower-cased text. The pending word and the pending CJK run are each a
// contiguous byte range, since anything else ends them; CJK pairs are emitted as
// soon as their second character is seen, which keeps text order.
void walk_tokens(std::string_view s, absl::FunctionRef<void(std::string_view)> emit) {
  constexpr size_t kNone = SIZE_MAX;
  size_t word = kNone;      // start of the pending word
  size_t run_prev = kNone;  // start of the last character of the pending CJK run
  size_t run_prev_end = 0;
  size_t run_len = 0;
  auto flush_word = [&](size_t end) {
    if (word != kNone) emit(s.substr(word, end - word));
    word = kNone;
  };
  auto flush_run = [&] {
    if (run_len == 1) emit(s.substr(run_prev, run_prev_end - run_prev));
    run_len = 0;
    run_prev = kNone;
  };
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const char c = s[i];
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (run_len) flush_run();
      if (word == kNone) word = i;
      ++i;
      continue;
    }
    uint32_t cp;
    const size_t len = decode(s, i, cp);
    if (cp != UINT32_MAX && is_cjk(cp)) {
      flush_word(i);
      if (run_len) emit(s.substr(run_prev, i + len - run_prev));
      run_prev = i;
      run_prev_end = i + len;
      ++run_len;
    } else {
      flush_word(i);
      if (run_len) flush_run();
    }
    i += len;
  }
  flush_word(n);
  if (run_len) flush_run();
}

// ---------------------------------------------------------------------------
// File helpers

// The path with its extension replaced by "text.tmp" (".text.tmp" appended when the
// file name has none), as the writer's temporary file.
std::string temp_path_for(const std::string& path) {
  size_t name = path.rfind('/');
  name = name == std::string::npos ? 0 : name + 1;
  size_t dot = path.rfind('.');
  if (dot != std::string::npos && dot > name) return path.substr(0, dot) + ".text.tmp";
  return path + ".text.tmp";
}

IoError serial_to_io(const SerialError& e) { return IoError::invalid_data(e.description); }

#define RZ_READ(lhs, expr)                                      \
  auto RZ_CONCAT(rz_read_, __LINE__) = (expr);                  \
  if (!RZ_CONCAT(rz_read_, __LINE__).ok())                      \
    return serial_to_io(RZ_CONCAT(rz_read_, __LINE__).error()); \
  lhs = std::move(RZ_CONCAT(rz_read_, __LINE__)).value()

// Reserve no more than this up front; larger maps grow as entries really arrive.
constexpr uint64_t kReserveCap = 1 << 16;

// Abseil's heterogeneous string lookup takes its own string_view type.
absl::string_view av(std::string_view s) { return absl::string_view(s.data(), s.size()); }

}  // namespace

std::string to_lower_full(std::string_view text) {
  std::string out;
  lower_into(text, out);
  return out;
}

void tokenize_into(std::string_view text, std::string& lowered,
                   absl::FunctionRef<void(std::string_view)> emit) {
  lower_into(text, lowered);
  walk_tokens(lowered, emit);
}

std::vector<std::string> tokenize(std::string_view text) {
  std::string lowered;
  std::vector<std::string> out;
  tokenize_into(text, lowered, [&](std::string_view t) { out.emplace_back(t); });
  return out;
}

// ---------------------------------------------------------------------------
// TextIndex

const Posting* PostingList::find(uint64_t id) const {
  for (const Posting& p : docs_)
    if (p.id == id) return &p;
  return nullptr;
}

TextIndex::TextIndex(const TextIndex& other)
    : keywords_(other.keywords_),
      postings_(other.postings_),
      doc_lengths_(other.doc_lengths_),
      ac_patterns_(other.ac_patterns_),
      ac_(other.ac_),
      doc_count_(other.doc_count_),
      avg_doc_len_(other.avg_doc_len_),
      bm25_runtime_(other.bm25_runtime_),
      file_authority_(other.file_authority_) {
  rebuild_forward_index();
}

TextIndex& TextIndex::operator=(const TextIndex& other) {
  if (this != &other) {
    TextIndex copy(other);
    *this = std::move(copy);
  }
  return *this;
}

void TextIndex::rebuild_forward_index() {
  doc_terms_.clear();
  term_nodes_.clear();
  free_term_ids_.clear();
  RZ_CHECK(postings_.size() < UINT32_MAX, "too many terms in the text index");
  term_nodes_.reserve(postings_.size());
  for (auto& node : postings_) {
    const uint32_t tid = static_cast<uint32_t>(term_nodes_.size());
    node.second.term_id_ = tid;
    term_nodes_.push_back(&node);
    const auto& docs = node.second.docs_;
    auto& ref_at = node.second.ref_at_;
    RZ_CHECK(docs.size() < UINT32_MAX, "too many documents under one term");
    ref_at.resize(docs.size());
    for (uint32_t pos = 0; pos < docs.size(); ++pos) {
      auto& refs = doc_terms_[docs[pos].id];
      ref_at[pos] = static_cast<uint32_t>(refs.size());
      refs.push_back(TermRef{tid, pos});
    }
  }
}

uint32_t TextIndex::new_term_id(PostingNode* node) {
  uint32_t tid;
  if (!free_term_ids_.empty()) {
    tid = free_term_ids_.back();
    free_term_ids_.pop_back();
    term_nodes_[tid] = node;
  } else {
    RZ_CHECK(term_nodes_.size() < UINT32_MAX, "too many terms in the text index");
    tid = static_cast<uint32_t>(term_nodes_.size());
    term_nodes_.push_back(node);
  }
  node->second.term_id_ = tid;
  return tid;
}

// Removes one node's entry from a term's postings by moving the last entry into
// its place; the moved node's reference is the one ref_at_ points to (a search of
// that node's terms would cost its whole document for every moved posting).
void TextIndex::leave_term(TermRef ref) {
  PostingNode* node = term_nodes_[ref.term];
  auto& docs = node->second.docs_;
  auto& ref_at = node->second.ref_at_;
  const uint32_t last = static_cast<uint32_t>(docs.size() - 1);
  if (ref.pos != last) {
    docs[ref.pos] = docs[last];
    ref_at[ref.pos] = ref_at[last];
    auto moved = doc_terms_.find(docs[ref.pos].id);
    RZ_CHECK(moved != doc_terms_.end(), "posting without a forward entry");
    RZ_CHECK(ref_at[ref.pos] < moved->second.size(), "forward entry out of place");
    TermRef& r = moved->second[ref_at[ref.pos]];
    ++forward_lookups_;
    RZ_CHECK(r.term == ref.term && r.pos == last, "forward entry out of place");
    r.pos = ref.pos;
  }
  docs.pop_back();
  ref_at.pop_back();
  if (docs.empty()) {
    term_nodes_[ref.term] = nullptr;
    free_term_ids_.push_back(ref.term);
    postings_.erase(postings_.find(node->first));
  }
}

namespace {
// Per-thread buffers reused across calls: indexing allocates only for new terms.
struct Scratch {
  std::string lowered;
  std::vector<std::string_view> tokens;
  absl::flat_hash_map<std::string_view, uint64_t> tf;
};
Scratch& scratch() {
  thread_local Scratch s;
  return s;
}
}  // namespace

void TextIndex::add_text(uint64_t id, std::string_view text) {
  Scratch& sc = scratch();
  sc.tokens.clear();
  tokenize_into(text, sc.lowered, [&](std::string_view t) { sc.tokens.push_back(t); });
  if (sc.tokens.empty()) return;

  sc.tf.clear();
  for (std::string_view t : sc.tokens) ++sc.tf[t];
  bm25_runtime_.reset();  // the block postings no longer match the content

  // The node leaves the postings of its previous document first.
  auto& refs = doc_terms_[id];
  for (TermRef r : refs) leave_term(r);
  refs.clear();
  refs.reserve(sc.tf.size());
  for (const auto& [term, freq] : sc.tf) {
    auto it = postings_.find(av(term));
    uint32_t tid;
    if (it == postings_.end()) {
      it = postings_.emplace(std::string(term), PostingList{}).first;
      tid = new_term_id(&*it);
    } else {
      tid = it->second.term_id_;
    }
    auto& docs = it->second.docs_;
    RZ_CHECK(docs.size() < UINT32_MAX, "too many documents under one term");
    it->second.ref_at_.push_back(static_cast<uint32_t>(refs.size()));
    refs.push_back(TermRef{tid, static_cast<uint32_t>(docs.size())});
    docs.push_back(Posting{id, freq});
  }
  doc_lengths_[id] = sc.tokens.size();
  // A huge document should not pin its buffers to the thread for good.
  constexpr size_t kKeep = size_t{1} << 16;
  if (sc.tokens.capacity() > kKeep || sc.lowered.capacity() > 16 * kKeep) sc = Scratch{};
}

void TextIndex::add_keyword(uint64_t id, std::string_view keyword) {
  keywords_[to_lower_full(keyword)].push_back(id);
}

void TextIndex::rebuild_runtime() {
  if (!keywords_.empty()) {
    std::vector<std::string> patterns;
    patterns.reserve(keywords_.size());
    for (const auto& [k, ids] : keywords_) patterns.push_back(k);
    // Longest first; equal lengths in byte order, so the numbering is reproducible.
    std::sort(patterns.begin(), patterns.end(), [](const std::string& a, const std::string& b) {
      if (a.size() != b.size()) return a.size() > b.size();
      return a < b;
    });
    auto built = AhoCorasick::build(patterns);
    if (built) {
      ac_ = std::make_shared<const AhoCorasick>(std::move(*built));
      ac_patterns_ = std::move(patterns);
    }
  }
  doc_count_ = doc_lengths_.size();
  uint64_t sum = 0;  // wraps only for lengths no real document has
  for (const auto& [id, len] : doc_lengths_) sum += len;
  avg_doc_len_ = doc_count_ == 0 ? 0.0f : static_cast<float>(sum) / static_cast<float>(doc_count_);
  rebuild_bm25_runtime();
}

void TextIndex::query_terms(std::string_view query, std::string& lowered,
                            std::vector<std::string_view>& terms) {
  absl::flat_hash_set<std::string_view> seen;
  tokenize_into(query, lowered, [&](std::string_view t) {
    if (seen.insert(t).second) terms.push_back(t);
  });
}

TextIndex::ScoreMap TextIndex::search_bm25(std::string_view query, float k1, float b) const {
  ScoreMap scores;
  if (doc_count_ == 0) return scores;
  std::string lowered;
  std::vector<std::string_view> terms;
  query_terms(query, lowered, terms);
  if (terms.empty() || postings_.empty()) return scores;

  const Bm25Terms p(k1, b, avg_doc_len_);
  const float n = static_cast<float>(doc_count_);
  for (std::string_view term : terms) {
    auto it = postings_.find(av(term));
    if (it == postings_.end()) continue;
    const PostingList& docs = it->second;
    const float idf = bm25_idf(n, static_cast<float>(docs.size()));
    scores.reserve(scores.size() + docs.size());
    for (const auto& [id, tf_count] : docs) {
      auto dl_it = doc_lengths_.find(id);
      const float dl = dl_it == doc_lengths_.end() ? 0.0f : static_cast<float>(dl_it->second);
      scores[id] += p.part(static_cast<float>(tf_count), dl, idf);
    }
  }
  return scores;
}

TextIndex::ScoreMap TextIndex::search_ac(std::string_view text) const {
  ScoreMap scores;
  if (!ac_) return scores;
  const std::string lowered = to_lower_full(text);
  ac_->for_each_match(lowered, [&](const AhoCorasick::Match& m) {
    auto it = keywords_.find(ac_patterns_[m.pattern]);
    if (it == keywords_.end()) return;
    for (uint64_t id : it->second) scores[id] += 1.0f;
  });
  return scores;
}

// ---------------------------------------------------------------------------
// File

IoResult<void> TextIndex::save_to_file(const std::string& path, FileSystem& fs) const {
  if (!file_authority_) return {};
  if (keywords_.empty() && postings_.empty()) {
    auto r = fs.remove(path);
    if (!r.ok() && r.error().code == ENOENT) return {};
    return r;
  }
  namespace tf = text_format;
  const std::string tmp = temp_path_for(path);
  RZ_ASSIGN_OR_RETURN(int fd, fs.open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0666));
  FdCloser closer(fs, fd);

  SerialWriter w;
  auto spill = [&]() -> IoResult<void> {
    if (w.size() < tf::kWriteBufferSize) return {};
    RZ_TRY(fs.write(fd, w.bytes().data(), w.size()));
    w.clear();
    return {};
  };
  w.put_raw(tf::kMagic);
  w.put_u32(tf::kVersion);

  w.put_count(keywords_.size());
  for (const auto& [keyword, ids] : keywords_) {
    w.put_string(keyword);
    w.put_count(ids.size());
    for (uint64_t id : ids) {
      w.put_u64(id);
      RZ_TRY(spill());
    }
    RZ_TRY(spill());
  }
  w.put_count(postings_.size());
  for (const auto& [term, docs] : postings_) {
    w.put_string(term);
    w.put_count(docs.size());
    for (const Posting& p : docs) {
      w.put_u64(p.id);
      w.put_u64(p.tf);
      RZ_TRY(spill());
    }
    RZ_TRY(spill());
  }
  w.put_count(doc_lengths_.size());
  for (const auto& [id, len] : doc_lengths_) {
    w.put_u64(id);
    w.put_u64(len);
    RZ_TRY(spill());
  }
  if (w.size() > 0) RZ_TRY(fs.write(fd, w.bytes().data(), w.size()));
  RZ_TRY(fs.fsync(fd));
  (void)fs.close(closer.release());  // the data are synchronised; a close error changes nothing
  return robust_rename_and_sync(tmp, path, fs);
}

IoResult<TextIndex> TextIndex::load_from_file(const std::string& path, FileSystem& fs) {
  RZ_ASSIGN_OR_RETURN(std::string bytes, read_whole_file(path, fs));
  return parse_file(bytes);
}

IoResult<TextIndex> TextIndex::parse_file(std::string_view bytes) {
  return parse_content(bytes, /*check_structure=*/true);
}

IoResult<TextIndex> TextIndex::TEST_parse_file_unchecked(std::string_view bytes) {
  return parse_content(bytes, /*check_structure=*/false);
}

IoResult<TextIndex> TextIndex::parse_content(std::string_view bytes, bool check_structure) {
  namespace tf = text_format;
  SerialReader r(bytes);
  auto magic = r.read_raw(tf::kMagic.size());
  if (!magic.ok()) return IoError::unexpected_eof();
  if (*magic != tf::kMagic) return IoError::invalid_data(tf::kBadMagicText);
  auto version = r.read_u32();
  if (!version.ok()) return IoError::unexpected_eof();
  if (*version != tf::kVersion) return IoError::invalid_data(tf::kBadVersionText);

  TextIndex idx;
  RZ_READ(uint64_t n_keywords, r.read_count(tf::kKeywordEntryMin));
  idx.keywords_.reserve(std::min(n_keywords, kReserveCap));
  for (uint64_t i = 0; i < n_keywords; ++i) {
    RZ_READ(std::string keyword, r.read_string());
    RZ_READ(uint64_t n_ids, r.read_count(tf::kIdSize));
    IdList ids;
    ids.reserve(n_ids);  // bounded: n_ids * 8 bytes remain
    for (uint64_t k = 0; k < n_ids; ++k) {
      RZ_READ(uint64_t id, r.read_u64());
      ids.push_back(id);
    }
    idx.keywords_.insert_or_assign(std::move(keyword), std::move(ids));
  }

  RZ_READ(uint64_t n_terms, r.read_count(tf::kPostingEntryMin));
  if (n_terms >= UINT32_MAX) return IoError::invalid_data("too many terms");
  idx.postings_.reserve(std::min(n_terms, kReserveCap));
  for (uint64_t i = 0; i < n_terms; ++i) {
    RZ_READ(std::string term, r.read_string());
    RZ_READ(uint64_t n_docs, r.read_count(tf::kPostingDocSize));
    if (n_docs >= UINT32_MAX) return IoError::invalid_data("too many documents under one term");
    PostingList list;
    auto& docs = list.docs_;
    docs.reserve(n_docs);  // bounded: n_docs * 16 bytes remain
    for (uint64_t k = 0; k < n_docs; ++k) {
      RZ_READ(uint64_t id, r.read_u64());
      RZ_READ(uint64_t freq, r.read_u64());
      docs.push_back(Posting{id, freq});
    }
    // A node listed twice keeps its last entry.
    std::stable_sort(docs.begin(), docs.end(),
                     [](const Posting& a, const Posting& b) { return a.id < b.id; });
    size_t kept = 0;
    for (size_t k = 0; k < docs.size(); ++k) {
      if (k + 1 < docs.size() && docs[k + 1].id == docs[k].id) continue;
      docs[kept++] = docs[k];
    }
    docs.resize(kept);
    idx.postings_.insert_or_assign(std::move(term), std::move(list));
  }

  RZ_READ(uint64_t n_lengths, r.read_count(tf::kDocLengthSize));
  idx.doc_lengths_.reserve(std::min(n_lengths, kReserveCap));
  for (uint64_t i = 0; i < n_lengths; ++i) {
    RZ_READ(uint64_t id, r.read_u64());
    RZ_READ(uint64_t len, r.read_u64());
    idx.doc_lengths_.insert_or_assign(id, len);
  }
  if (check_structure) RZ_TRY(idx.check_structure(r));
  idx.rebuild_forward_index();
  idx.rebuild_runtime();
  return idx;
}

IoResult<void> TextIndex::check_structure(const SerialReader& r) const {
  // The writer puts nothing after the document lengths: more bytes mean the counts
  // above were read out of place.
  if (r.remaining() != 0) {
    return IoError::invalid_data(fmt::format(
        "TextIndex 文件尾部有 {} 字节多余数据 (TextIndex file has {} trailing bytes) at offset {}",
        r.remaining(), r.remaining(), r.offset()));
  }
  // Postings and document lengths describe the same documents: a document's length is
  // the sum of its term frequencies. Anything else would put the index, and the
  // memory totals kept from it, out of step at the document's next change.
  absl::flat_hash_map<uint64_t, uint64_t> sums;
  sums.reserve(doc_lengths_.size());
  for (const auto& [term, list] : postings_) {
    for (const Posting& p : list.docs_) {
      uint64_t& sum = sums[p.id];
      if (p.tf == 0 || __builtin_add_overflow(sum, p.tf, &sum)) {
        return IoError::invalid_data(
            fmt::format("TextIndex 词频无效 (TextIndex term frequency invalid): 节点 {}", p.id));
      }
    }
  }
  if (sums.size() != doc_lengths_.size()) {
    return IoError::invalid_data(fmt::format(
        "TextIndex 倒排表与文档长度表不一致 (TextIndex postings disagree with the document "
        "lengths): {} 个文档有词条, {} 个文档有长度",
        sums.size(), doc_lengths_.size()));
  }
  for (const auto& [id, sum] : sums) {
    const auto it = doc_lengths_.find(id);
    if (it == doc_lengths_.end() || it->second != sum) {
      return IoError::invalid_data(fmt::format(
          "TextIndex 倒排表与文档长度表不一致 (TextIndex postings disagree with the document "
          "lengths): 节点 {}",
          id));
    }
  }
  return {};
}

}  // namespace ruzorira
