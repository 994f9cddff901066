/*
 * Turns outcomes into values a test can compare: a failed open becomes a recorded failure and a
 * null pointer, a result becomes a string, and hits become a list of ids.
 */
#pragma once
// Helpers of the engine tests: opening a database in a temporary directory and
// reading results and messages.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "engine/database.h"
#include "testing/temp_dir.h"

namespace ruzorira::testing {

inline OpenConfig db_config(uint64_t dim, SyncMode mode = SyncMode::Normal) {
  OpenConfig c;
  c.dim = dim;
  c.sync_mode = mode;
  return c;
}

template <class T = float>
std::unique_ptr<Database<T>> open_test_db(const std::string& path, const OpenConfig& c,
                                          FileSystem& fs = default_fs()) {
  auto db = Database<T>::open_with_config(path, c, fs);
  // ADD_FAILURE does not end the test, so the caller must check for null before using the
  // database.
  if (!db.ok()) ADD_FAILURE() << db.error().message();
  return db.ok() ? std::move(db).value() : nullptr;
}

inline std::string msg(const Result<void>& r) { return r.ok() ? "ok" : r.error().message(); }
template <class V>
std::string msg(const Result<V>& r) {
  return r.ok() ? "ok" : r.error().message();
}

// Keeps the order and any duplicates of the hits, so comparing the list also checks their order.
template <class V>
std::vector<uint64_t> hit_ids(const V& hits) {
  std::vector<uint64_t> ids;
  for (const auto& h : hits) ids.push_back(h.id);
  return ids;
}

}  // namespace ruzorira::testing
