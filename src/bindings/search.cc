// Search methods of RuzoriRA. They hold a shared borrow for the whole call; the
// pipeline searches release the interpreter lock around the engine call only (Python
// hooks take it back while they run), and clear_search_state releases it while it
// waits for a running search, which may itself be waiting for the lock in a hook.

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <nanobind/stl/string.h>

#include "bindings/convert.h"
#include "bindings/db_object.h"
#include "bindings/results.h"
#include "pipeline/search_config.h"

namespace ruzorira::py {

namespace {

SearchConfig base_config() {
  SearchConfig c;
  c.max_frontier = 0;
  c.teleport_alpha = 0.0f;
  c.fista_lambda = 0.1f;
  c.fista_threshold = 0.3f;
  c.dpp_quality_weight = 1.0f;
  c.text_boost = 1.5f;
  c.bm25_k1 = 1.2f;
  c.bm25_b = 0.75f;
  return c;
}

// top_k, recall_k, rerank_k, expand_depth and min_score, converted in that order from
// positions 1 to 5, where every pipeline search but search_hybrid has them; the last
// two defaults differ by method.
SearchConfig pipeline_config(const Args& p, uint64_t expand_depth, float min_score) {
  SearchConfig c = base_config();
  c.top_k = p.u64(1, 5);
  c.recall_k = p.u64(2, 0);
  c.rerank_k = p.u64(3, 0);
  c.expand_depth = p.u64(4, expand_depth);
  c.min_score = p.f32(5, min_score);
  return c;
}

// None or a dict (checked in its place; converted by the caller).
PyObject* filter_arg(const Args& p, size_t i) {
  if (p.none(i)) return nullptr;
  PyObject* o = p.get(i);
  if (!PyDict_Check(o)) {
    raise(PyExc_TypeError,
          std::string("argument '") + p.name(i) + "': '" + type_name(o) + "' object is not a dict");
  }
  return o;
}

nb::list hits_to_python(const std::vector<SearchHit>& hits) {
  nb::list out;
  for (const SearchHit& h : hits) {
    out.append(nb::cast(PySearchHit{h.id, h.score, json_to_pyobject(h.payload)}));
  }
  return out;
}

nb::object context_to_python(const HookContext& ctx) {
  PyHookContext out;
  nb::dict timings, counts;
  for (const auto& t : ctx.timings()) {
    const double secs = static_cast<double>(t.duration.count() / 1000000000) +
                        static_cast<double>(t.duration.count() % 1000000000) / 1e9;
    timings[nb::str(t.label.c_str(), t.label.size())] = nb::float_(secs * 1000.0);
  }
  for (const auto& c : ctx.counts()) {
    counts[nb::str(c.label.c_str(), c.label.size())] =
        nb::steal(PyLong_FromUnsignedLongLong(c.count));
  }
  out.timings = std::move(timings);
  out.counts = std::move(counts);
  out.custom_data = json_to_pyobject(ctx.custom_data());
  out.aborted = ctx.abort();
  return nb::cast(std::move(out));
}

// Runs one pipeline search with the interpreter lock released.
template <class T>
std::vector<SearchHit> run_pipeline(Database<T>& db, PyObject* query_obj,
                                    const std::optional<std::string>& text, const SearchConfig& cfg,
                                    HookContext* ctx) {
  std::vector<T> q = vector_from_python<T>(query_obj);
  HookInterruptScope interrupts;
  Result<std::vector<SearchHit>> r = [&] {
    GilRelease unlocked;
    std::optional<std::string_view> tv;
    if (text) tv = *text;
    return ctx != nullptr ? db.search_with_context(tv, q, cfg, *ctx) : db.search_hybrid(tv, q, cfg);
  }();
  interrupts.reraise();
  return check(std::move(r));
}

// search and search_with_context: the same parameters with other defaults.
std::vector<SearchHit> vector_search(PyRuzoriRA& self, const char* fn, const nb::args& a,
                                     const nb::kwargs& k, uint64_t expand_depth, float min_score,
                                     HookContext* ctx) {
  Args p(fn,
         {"query_vector", "top_k", "recall_k", "rerank_k", "expand_depth", "min_score",
          "payload_filter"},
         1, a, k);
  SharedBorrow b(self.borrow);
  SearchConfig cfg = pipeline_config(p, expand_depth, min_score);
  if (PyObject* f = filter_arg(p, 6)) cfg.payload_filter = dict_to_filter(f);
  return self.visit([&](auto& db) { return run_pipeline(db, p.get(0), std::nullopt, cfg, ctx); });
}

}  // namespace

void register_search_methods_a(nb::class_<PyRuzoriRA>& c) {
  c.def(
      "search_with_context",
      [](PyRuzoriRA& self, nb::args a, nb::kwargs k) {
        HookContext ctx;
        const std::vector<SearchHit> hits =
            vector_search(self, "search_with_context", a, k, 2, 0.1f, &ctx);
        return nb::make_tuple(hits_to_python(hits), context_to_python(ctx));
      },
      nb::sig("def search_with_context(self, query_vector, top_k=5, recall_k=0, rerank_k=0, "
              "expand_depth=2, min_score=0.1, payload_filter=None) -> tuple[list[SearchHit], "
              "HookContext]"),
      "带 Hook 上下文的检索：返回 (hits, context)\n\n"
      "除了返回检索结果外，同时返回 HookContext 对象，\n"
      "其中包含管线各阶段的计时统计和 Hook 注入的自定义数据。\n\n"
      "示例：\n"
      "```python\n"
      "hits, ctx = db.search_with_context(query_vec, top_k=10)\n"
      "print(ctx.timings)   # {'hook_pre_search': 0.1, 'graph_expand': 2.3, ...}\n"
      "print(ctx.custom_data)  # Hook 注入的自定义数据\n"
      "```");
}

void register_search_methods_b(nb::class_<PyRuzoriRA>& c) {
  c.def(
      "search",
      [](PyRuzoriRA& self, nb::args a, nb::kwargs k) {
        return hits_to_python(vector_search(self, "search", a, k, 0, 0.5f, nullptr));
      },
      nb::sig("def search(self, query_vector, top_k=5, recall_k=0, rerank_k=0, expand_depth=0, "
              "min_score=0.5, payload_filter=None) -> list[SearchHit]"));

  c.def(
      "search_batch",
      [](PyRuzoriRA& self, nb::args a, nb::kwargs k) {
        Args p("search_batch",
               {"query_vectors", "top_k", "recall_k", "rerank_k", "expand_depth", "min_score",
                "parallelism"},
               1, a, k);
        SharedBorrow b(self.borrow);
        SearchConfig cfg = pipeline_config(p, 0, 0.5f);
        const uint64_t parallelism = p.u64(6, 0);
        std::vector<std::vector<SearchHit>> all = self.visit([&]<class T>(Database<T>& db) {
          std::vector<std::vector<T>> qs = vectors_from_python<T>(p.get(0));
          HookInterruptScope interrupts;
          Result<std::vector<std::vector<SearchHit>>> r = [&] {
            GilRelease unlocked;
            return db.search_handle().search_batch(qs, cfg, parallelism);
          }();
          interrupts.reraise();
          return check(std::move(r));
        });
        nb::list out;
        for (const auto& hits : all) out.append(hits_to_python(hits));
        return out;
      },
      nb::sig("def search_batch(self, query_vectors, top_k=5, recall_k=0, rerank_k=0, "
              "expand_depth=0, min_score=0.5, parallelism=0) -> list[list[SearchHit]]"));

  c.def(
      "search_advanced",
      [](PyRuzoriRA& self, nb::args a, nb::kwargs k) {
        Args p("search_advanced",
               {"query_vector",
                "top_k",
                "recall_k",
                "rerank_k",
                "expand_depth",
                "min_score",
                "teleport_alpha",
                "enable_advanced_pipeline",
                "enable_sparse_residual",
                "fista_lambda",
                "fista_threshold",
                "enable_dpp",
                "dpp_quality_weight",
                "enable_refractory_fatigue",
                "enable_text_hybrid_search",
                "text_boost",
                "custom_query_text",
                "payload_filter",
                "force_brute_force",
                "expand_labels"},
               1, a, k);
        SharedBorrow b(self.borrow);
        SearchConfig cfg = pipeline_config(p, 2, 0.1f);
        cfg.teleport_alpha = p.f32(6, 0.0f);
        cfg.enable_advanced_pipeline = p.boolean(7, true);
        cfg.enable_sparse_residual = p.boolean(8, false);
        cfg.fista_lambda = p.f32(9, 0.1f);
        cfg.fista_threshold = p.f32(10, 0.3f);
        cfg.enable_dpp = p.boolean(11, false);
        cfg.dpp_quality_weight = p.f32(12, 1.0f);
        cfg.enable_refractory_fatigue = p.boolean(13, false);
        cfg.enable_text_hybrid_search = p.boolean(14, false);
        cfg.text_boost = p.f32(15, 1.5f);
        const std::optional<std::string> text = p.opt_str(16);
        PyObject* filter = filter_arg(p, 17);
        cfg.force_brute_force = p.boolean(18, false);
        cfg.expand_labels = p.opt_str_list(19);
        if (filter != nullptr) cfg.payload_filter = dict_to_filter(filter);
        std::vector<SearchHit> hits =
            self.visit([&](auto& db) { return run_pipeline(db, p.get(0), text, cfg, nullptr); });
        return hits_to_python(hits);
      },
      nb::sig("def search_advanced(self, query_vector, top_k=5, recall_k=0, rerank_k=0, "
              "expand_depth=2, min_score=0.1, teleport_alpha=0.0, enable_advanced_pipeline=True, "
              "enable_sparse_residual=False, fista_lambda=0.1, fista_threshold=0.3, "
              "enable_dpp=False, dpp_quality_weight=1.0, enable_refractory_fatigue=False, "
              "enable_text_hybrid_search=False, text_boost=1.5, custom_query_text=None, "
              "payload_filter=None, force_brute_force=False, expand_labels=None) "
              "-> list[SearchHit]"));

  c.def(
      "search_hybrid",
      [](PyRuzoriRA& self, nb::args a, nb::kwargs k) {
        Args p("search_hybrid",
               {"query_vector", "query_text", "top_k", "expand_depth", "min_score", "hybrid_alpha",
                "payload_filter"},
               2, a, k);
        SharedBorrow b(self.borrow);
        const std::string text = p.str(1);
        SearchConfig cfg = base_config();
        cfg.top_k = p.u64(2, 5);
        cfg.expand_depth = p.u64(3, 2);
        cfg.min_score = p.f32(4, 0.1f);
        const float alpha = p.f32(5, 0.7f);
        if (PyObject* f = filter_arg(p, 6)) cfg.payload_filter = dict_to_filter(f);
        cfg.recall_k = 0;
        cfg.rerank_k = 0;
        float t = 1.0f - alpha;
        if (std::isnan(t) || t < 0.1f) t = 0.1f;
        cfg.text_boost = t * 3.0f;
        cfg.enable_text_hybrid_search = true;
        std::vector<SearchHit> hits =
            self.visit([&](auto& db) { return run_pipeline(db, p.get(0), text, cfg, nullptr); });
        return hits_to_python(hits);
      },
      nb::sig("def search_hybrid(self, query_vector, query_text, top_k=5, expand_depth=2, "
              "min_score=0.1, hybrid_alpha=0.7, payload_filter=None) -> list[SearchHit]"));
}

// Registered among the reads (the class's method order).
void register_search_methods_c(nb::class_<PyRuzoriRA>& c) {
  c.def(
      "search_graph_first",
      [](PyRuzoriRA& self, nb::args a, nb::kwargs k) {
        Args p("search_graph_first", {"query_vector", "anchor_ids", "top_k", "max_anchor_nodes"}, 3,
               a, k);
        SharedBorrow b(self.borrow);
        const std::vector<uint64_t> anchors = p.u64_list(1);
        const uint64_t top_k = p.u64(2);
        const uint64_t max_anchor = p.u64(3, 100000);
        return hits_to_python(self.visit([&]<class T>(Database<T>& db) {
          std::vector<T> q = vector_from_python<T>(p.get(0));
          return check(db.search_graph_first(q, anchors, top_k, max_anchor));
        }));
      },
      nb::sig("def search_graph_first(self, query_vector, anchor_ids, top_k, "
              "max_anchor_nodes=100000) -> list[SearchHit]"));

  c.def(
      "search_exact",
      [](PyRuzoriRA& self, nb::args a, nb::kwargs k) {
        Args p("search_exact", {"query_vector", "top_k"}, 2, a, k);
        SharedBorrow b(self.borrow);
        const uint64_t top_k = p.u64(1);
        return hits_to_python(self.visit([&]<class T>(Database<T>& db) {
          std::vector<T> q = vector_from_python<T>(p.get(0));
          return check(db.search_exact(q, top_k));
        }));
      },
      nb::sig("def search_exact(self, query_vector, top_k) -> list[SearchHit]"));
}

void register_search_methods_d(nb::class_<PyRuzoriRA>& c) {
  c.def(
      "clear_search_state",
      [](PyRuzoriRA& self) {
        SharedBorrow b(self.borrow);
        self.visit([](auto& db) {
          Result<void> r = [&] {
            GilRelease unlocked;
            return db.clear_search_state();
          }();
          check(std::move(r));
        });
      },
      nb::sig("def clear_search_state(self) -> None"));
}

}  // namespace ruzorira::py
