// Payload patches come from Python callers. Input: the stored document, a NUL byte, the
// patch (no NUL: the document is {} and the whole input is the patch). For any two
// objects the merge keeps the rules of patch_payload: members the patch does not name
// are kept; "$unset" members are gone; "$set" members hold the given value; "$inc"
// members hold a number or null; without any "$" operator the patch's members replace
// the document's. The merged document either is refused by the payload writer
// (too deep, too large) or writes a text that reads back to it, so that the log and
// the main file can always bring it back; and through the engine the stored payload is
// the merged one.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "store_fuzz.h"

using namespace ruzorira;
using namespace ruzorira::fuzzing;

namespace {

bool has(const Json& o, const std::string& k) { return o.is_object() && o.contains(k); }

const Json* member(const Json& patch, const char* op) {
  const auto it = patch.find(op);
  return it != patch.end() && it->is_object() ? &*it : nullptr;
}

void check_merge(const Json& doc, const Json& patch, const Json& out) {
  require(out.is_object(), "the merge is not an object");
  const bool ops = patch.contains("$set") || patch.contains("$inc") || patch.contains("$unset");
  const Json* set = member(patch, "$set");
  const Json* inc = member(patch, "$inc");
  const Json* unset = member(patch, "$unset");
  auto named = [&](const std::string& k) {
    return ops ? has(set ? *set : Json(), k) || has(inc ? *inc : Json(), k) ||
                     has(unset ? *unset : Json(), k)
               : patch.contains(k);
  };
  for (const auto& [k, v] : doc.items())
    if (!named(k))
      require(out.contains(k) && json_equal(out.at(k), v), "an unnamed member changed");
  for (const auto& [k, v] : out.items())
    require(doc.contains(k) || named(k), "a member appeared from nowhere");
  if (!ops) {
    for (const auto& [k, v] : patch.items())
      require(out.contains(k) && json_equal(out.at(k), v), "a plain member was not merged");
    return;
  }
  if (unset)
    for (const auto& [k, v] : unset->items()) require(!out.contains(k), "an unset member is kept");
  if (set)
    for (const auto& [k, v] : set->items())
      if (!has(inc ? *inc : Json(), k) && !has(unset ? *unset : Json(), k))
        require(out.contains(k) && json_equal(out.at(k), v), "a set member was not set");
  if (inc)
    for (const auto& [k, v] : inc->items())
      if (!has(unset ? *unset : Json(), k)) {
        require(out.contains(k), "an incremented member is missing");
        const Json& r = out.at(k);
        require(r.is_null() || r.is_number(), "an increment gave something else than a number");
        require(!r.is_number_float() || std::isfinite(r.get<double>()), "a non-finite increment");
      }
}

// One node whose payload each input replaces and patches. The log grows with every
// input, so it is cleared by a save now and then.
Database<float>& engine() {
  static Database<float>* db = [] {
    const std::string dir = scratch_dir("rz_merge_patch_fuzz");
    empty_dir(dir);
    OpenConfig cfg;
    cfg.dim = 1;
    cfg.sync_mode = SyncMode::Off;
    auto opened = Database<float>::open_with_config(dir + "/db", cfg, default_fs());
    if (!opened.ok()) std::abort();
    Database<float>* d = opened->release();
    if (!d->insert_with_id(1, std::vector<float>{1.0f}, Json::object()).ok()) std::abort();
    return d;
  }();
  return *db;
}

void run(std::string_view doc_text, std::string_view patch_text) {
  auto doc = parse_json(doc_text);
  auto patch = parse_json(patch_text);
  if (!doc.ok() || !patch.ok() || !doc->is_object() || !patch->is_object()) return;
  const Json out = merge_patch(*doc, *patch);
  check_merge(*doc, *patch, out);

  auto text = payload_text_checked(out);
  if (text.ok()) {
    require(PayloadEntry::from_raw(*text).ok(), "the merged text does not load");
    auto back = parse_json(*text);
    require(back.ok() && json_equal(*back, out), "the merged text reads back otherwise");
  } else {
    const ErrorKind k = text.error().kind();
    require(k == ErrorKind::PayloadTooLarge || k == ErrorKind::InvalidInput,
            "the merged text refused for another reason");
  }

  Database<float>& db = engine();
  static uint64_t runs = 0;
  if (++runs % 512 == 0 && !db.flush().ok()) std::abort();
  if (!db.update_payload(1, *doc).ok()) return;
  auto patched = db.patch_payload(1, *patch);
  require(patched.ok() == text.ok(), "the engine and the payload writer disagree");
  const auto stored = db.get_payload(1);
  require(stored.has_value(), "the node is gone");
  require(json_equal(*stored, patched.ok() ? out : *doc), "the stored payload is not the merge");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nul = in.find('\0');
  if (nul == std::string_view::npos) {
    run("{}", in);
  } else {
    run(in.substr(0, nul), in.substr(nul + 1));
  }
  return 0;
}
