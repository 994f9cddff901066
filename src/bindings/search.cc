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

// The query (or queries), then top_k, recall_k, rerank_k, expand_depth and min_score at
// positions 1 to 5, as every pipeline search but search_hybrid has them; the last two
// defaults differ by method.
std::vector<Param> pipeline_params(const char* query, int expand_depth, float min_score) {
  // The numbers used by pipeline_config follow this order, so a parameter put in or moved here
  // shifts positions 1 to 5 and the extras that start at 6. The query at position 0 has no
  // default; a count of 0 for recall_k or rerank_k is passed on to the engine as it stands.
  return {{query, Kind::Object},
          {"top_k", Kind::U64, 5},
          {"recall_k", Kind::U64, 0},
          {"rerank_k", Kind::U64, 0},
          {"expand_depth", Kind::U64, expand_depth},
          {"min_score", Kind::Float, min_score}};
}

// Extras are appended after min_score, so the first one lands at position 6: parallelism in
// search_batch, payload_filter in search. search_advanced passes fourteen, which take positions 6
// to 19.
template <class... More>
std::vector<Param> pipeline_params(const char* query, int expand_depth, float min_score,
                                   More... more) {
  // With three arguments overload resolution prefers the plain function above to this template
  // with an empty pack. Without that overload the call would recurse into itself.
  std::vector<Param> out = pipeline_params(query, expand_depth, min_score);
  (out.push_back(more), ...);
  return out;
}

// The pipeline configuration of positions 1 to 5, converted in that order, on top of
// the configuration's own defaults.
SearchConfig pipeline_config(const Args& p) {
  SearchConfig c;
  c.top_k = p.u64(1);
  c.recall_k = p.u64(2);
  c.rerank_k = p.u64(3);
  c.expand_depth = p.u64(4);
  c.min_score = p.f32(5);
  return c;
}

// None or a dict (checked in its place; converted by the caller).
PyObject* filter_arg(const Args& p, size_t i) {
  // A null return stands for "no filter", and callers then leave payload_filter at its default. An
  // empty dict is not null and is still converted.
  if (p.none(i)) return nullptr;
  PyObject* o = p.get(i);
  // Only the type is tested here, so a wrong type is refused before the arguments after it are
  // read, while the conversion can wait until the rest have been taken.
  if (!PyDict_Check(o)) {
    raise(PyExc_TypeError,
          std::string("argument '") + p.name(i) + "': '" + type_name(o) + "' object is not a dict");
  }
  return o;
}

// Builds Python objects throughout, so the interpreter lock must be held; search_with_context
// calls it after run_pipeline has taken the lock back.
nb::object context_to_python(const HookContext& ctx) {
  PyHookContext out;
  nb::dict timings, counts;
  for (const auto& t : ctx.timings()) {
    // The count is in nanoseconds. Whole seconds and the remainder are converted apart and then
    // added: 2500000000 gives 2 + 0.5 seconds, stored below as 2500.0 milliseconds.
    const double secs = static_cast<double>(t.duration.count() / 1000000000) +
                        static_cast<double>(t.duration.count() % 1000000000) / 1e9;
    // A label that occurs twice keeps the later duration, since this is a plain dict assignment;
    // durations are not summed.
    timings[nb::str(t.label.c_str(), t.label.size())] = nb::float_(secs * 1000.0);
  }
  for (const auto& c : ctx.counts()) {
    // PyLong_FromUnsignedLongLong returns a new reference, which steal takes over; borrowing it
    // would leak one int per count.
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
  // The query is read out of its Python object while the lock is still held. The engine then works
  // on this C++ copy, which needs no lock.
  std::vector<T> q = vector_from_python<T>(query_obj);
  HookInterruptScope interrupts;
  // The lambda bounds the release: GilRelease is destroyed as it returns, so the lock is held
  // again before reraise and check, both of which may raise Python exceptions.
  Result<std::vector<SearchHit>> r = [&] {
    GilRelease unlocked;
    std::optional<std::string_view> tv;
    // The view points into the caller's string, so text must outlive the engine call.
    if (text) tv = *text;
    // A search without a context goes through search_hybrid even when there is no text; tv is then
    // empty.
    return ctx != nullptr ? db.search_with_context(tv, q, cfg, *ctx) : db.search_hybrid(tv, q, cfg);
  }();
  // Comes before check, so an exception raised here wins over the error that the engine returned.
  interrupts.reraise();
  return check(std::move(r));
}

// search and search_with_context: the same parameters with other defaults.
std::vector<SearchHit> vector_search(PyRuzoriRA& self, const Args& p, HookContext* ctx) {
  SharedBorrow b(self.borrow);
  SearchConfig cfg = pipeline_config(p);
  if (PyObject* f = filter_arg(p, 6)) cfg.payload_filter = dict_to_filter(f);
  // The generic lambda is compiled for each element type the database can have, and the query is
  // converted to that type inside run_pipeline. The hits have one type whatever T is.
  return self.visit([&](auto& db) { return run_pipeline(db, p.get(0), std::nullopt, cfg, ctx); });
}

// Shared by several methods at different positions: 6 in search, search_with_context and
// search_hybrid, 17 in search_advanced.
const Param kPayloadFilter{"payload_filter", Kind::OptDict, nullptr};

void add_vector_searches(MethodTable& t) {
  t.add(
      Method{"search_with_context", pipeline_params("query_vector", 2, 0.1f, kPayloadFilter),
             "tuple[list[SearchHit], HookContext]"},
      [](PyRuzoriRA& self, const Args& p) {
        // The search fills this context while the lock is released, and it is turned into Python
        // objects after the search has returned.
        HookContext ctx;
        const std::vector<SearchHit> hits = vector_search(self, p, &ctx);
        return nb::make_tuple(hits_to_python(hits), context_to_python(ctx));
      },
      "带 Hook 上下文的检索：返回 (hits, context)\n\n"
      "除了返回检索结果外，同时返回 HookContext 对象，\n"
      "其中包含管线各阶段的计时统计和 Hook 注入的自定义数据。\n\n"
      "示例：\n"
      "```python\n"
      "hits, ctx = db.search_with_context(query_vec, top_k=10)\n"
      "print(ctx.timings)   # {'hook_pre_search': 0.1, 'graph_expand': 2.3, ...}\n"
      "print(ctx.custom_data)  # Hook 注入的自定义数据\n"
      "```");

  t.add(
      Method{"search", pipeline_params("query_vector", 0, 0.5f, kPayloadFilter), "list[SearchHit]"},
      [](PyRuzoriRA& self, const Args& p) {
        return hits_to_python(vector_search(self, p, nullptr));
      });

  // There is no payload_filter here: position 6, the filter's place in search, holds parallelism.
  t.add(Method{"search_batch",
               pipeline_params("query_vectors", 0, 0.5f, Param{"parallelism", Kind::U64, 0}),
               "list[list[SearchHit]]"},
        [](PyRuzoriRA& self, const Args& p) {
          SharedBorrow b(self.borrow);
          SearchConfig cfg = pipeline_config(p);
          const uint64_t parallelism = p.u64(6);
          return self.visit([&]<class T>(Database<T>& db) {
            std::vector<std::vector<T>> qs = vectors_from_python<T>(p.get(0));
            // Each query's hits become Python objects on this thread as the pool
            // finishes them, the lock taken back for that only: done after the batch,
            // the conversion would leave the pool idle. The lock is let go again
            // before an error leaves the sink, since the pool's hooks may need it while
            // the batch winds down.
            std::vector<nb::object> lists(qs.size());
            // Empty means this thread holds the interpreter lock, engaged means it has let it go.
            // Declared after lists, so it is destroyed first and the Python objects in lists are
            // freed with the lock held.
            std::optional<GilRelease> unlocked;
            // Results are stored by query index, so the returned list follows the order of the
            // queries and not the order in which they finish.
            const typename SearchHandle<T>::BatchSink sink = [&](uint64_t i,
                                                                 std::vector<SearchHit>& hits) {
              unlocked.reset();
              try {
                lists[i] = hits_to_python(hits);
              } catch (...) {
                unlocked.emplace();
                throw;
              }
              unlocked.emplace();
            };
            HookInterruptScope interrupts;
            Result<std::vector<std::vector<SearchHit>>> r = [&] {
              // unlocked outlives this lambda, so leaving it does not take the lock back by
              // itself. The destructor does so on a normal return and on an exception alike,
              // before reraise, check or list building touch Python.
              struct Retake {
                std::optional<GilRelease>& unlocked;
                ~Retake() { unlocked.reset(); }
              } retake{unlocked};
              unlocked.emplace();
              return db.search_handle().search_batch(qs, cfg, parallelism, &sink);
            }();
            interrupts.reraise();
            // Called for the error alone; the hits returned to Python are those the sink has put
            // in lists.
            check(std::move(r));
            nb::list out;
            for (nb::object& hits : lists) out.append(std::move(hits));
            return out;
          });
        });
}

void add_pipeline_searches(MethodTable& t) {
  // The stages' weights default to the configuration's own.
  const SearchConfig d;
  // The extras below take positions 6 to 19 in the order written, and the handler reads them by
  // number. Adding one anywhere but at the end means renumbering the reads after it.
  t.add(Method{"search_advanced",
               pipeline_params("query_vector", 2, 0.1f,
                               Param{"teleport_alpha", Kind::Float, d.teleport_alpha},
                               Param{"enable_advanced_pipeline", Kind::Bool, true},
                               Param{"enable_sparse_residual", Kind::Bool, false},
                               Param{"fista_lambda", Kind::Float, d.fista_lambda},
                               Param{"fista_threshold", Kind::Float, d.fista_threshold},
                               Param{"enable_dpp", Kind::Bool, false},
                               Param{"dpp_quality_weight", Kind::Float, d.dpp_quality_weight},
                               Param{"enable_refractory_fatigue", Kind::Bool, false},
                               Param{"enable_text_hybrid_search", Kind::Bool, false},
                               Param{"text_boost", Kind::Float, d.text_boost},
                               Param{"custom_query_text", Kind::OptStr, nullptr}, kPayloadFilter,
                               Param{"force_brute_force", Kind::Bool, false},
                               Param{"expand_labels", Kind::OptStrList, nullptr}),
               "list[SearchHit]"},
        [](PyRuzoriRA& self, const Args& p) {
          SharedBorrow b(self.borrow);
          SearchConfig cfg = pipeline_config(p);
          cfg.teleport_alpha = p.f32(6);
          cfg.enable_advanced_pipeline = p.boolean(7);
          cfg.enable_sparse_residual = p.boolean(8);
          cfg.fista_lambda = p.f32(9);
          cfg.fista_threshold = p.f32(10);
          cfg.enable_dpp = p.boolean(11);
          cfg.dpp_quality_weight = p.f32(12);
          cfg.enable_refractory_fatigue = p.boolean(13);
          cfg.enable_text_hybrid_search = p.boolean(14);
          cfg.text_boost = p.f32(15);
          const std::optional<std::string> text = p.opt_str(16);
          // Type-checked at its place in the order, before positions 18 and 19 are read, but
          // converted to a filter after them.
          PyObject* filter = filter_arg(p, 17);
          cfg.force_brute_force = p.boolean(18);
          cfg.expand_labels = p.opt_str_list(19);
          if (filter != nullptr) cfg.payload_filter = dict_to_filter(filter);
          std::vector<SearchHit> hits =
              self.visit([&](auto& db) { return run_pipeline(db, p.get(0), text, cfg, nullptr); });
          return hits_to_python(hits);
        });

  // query_text at position 1 moves top_k to position 2, and recall_k and rerank_k are not offered,
  // so pipeline_params and pipeline_config do not fit this method.
  t.add(Method{"search_hybrid",
               {{"query_vector", Kind::Object},
                {"query_text", Kind::Str},
                {"top_k", Kind::U64, 5},
                {"expand_depth", Kind::U64, 2},
                {"min_score", Kind::Float, 0.1f},
                {"hybrid_alpha", Kind::Float, 0.7f},
                kPayloadFilter},
               "list[SearchHit]"},
        [](PyRuzoriRA& self, const Args& p) {
          SharedBorrow b(self.borrow);
          const std::string text = p.str(1);
          SearchConfig cfg;
          cfg.top_k = p.u64(2);
          cfg.expand_depth = p.u64(3);
          cfg.min_score = p.f32(4);
          const float alpha = p.f32(5);
          if (PyObject* f = filter_arg(p, 6)) cfg.payload_filter = dict_to_filter(f);
          cfg.recall_k = 0;
          cfg.rerank_k = 0;
          // The text weight is what hybrid_alpha leaves over: the default 0.7 gives about 0.3 and
          // a text_boost of about 0.9. An alpha of 1 gives 0, raised to 0.1 and so a boost of
          // about 0.3. There is no upper bound: an alpha of -1 gives 2 and a boost of 6.
          float t = 1.0f - alpha;
          // NaN compares false with everything, so it needs its own test to reach the floor.
          if (std::isnan(t) || t < 0.1f) t = 0.1f;
          cfg.text_boost = t * 3.0f;
          cfg.enable_text_hybrid_search = true;
          // The string becomes a temporary optional that lives until run_pipeline returns, so the
          // view taken from it there stays valid.
          std::vector<SearchHit> hits =
              self.visit([&](auto& db) { return run_pipeline(db, p.get(0), text, cfg, nullptr); });
          return hits_to_python(hits);
        });
}

// The searches that take no configuration, and the fatigue reset.
void add_direct_searches(MethodTable& t) {
  t.add(Method{"search_graph_first",
               {{"query_vector", Kind::Object},
                {"anchor_ids", Kind::U64List},
                {"top_k", Kind::U64},
                {"max_anchor_nodes", Kind::U64, 100000}},
               "list[SearchHit]"},
        [](PyRuzoriRA& self, const Args& p) {
          // Unlike run_pipeline, this handler does not release the interpreter lock around the
          // engine call. The anchors are converted before the query, so a bad anchor list is
          // reported first.
          SharedBorrow b(self.borrow);
          const std::vector<uint64_t> anchors = p.u64_list(1);
          const uint64_t top_k = p.u64(2);
          const uint64_t max_anchor = p.u64(3);
          return hits_to_python(self.visit([&]<class T>(Database<T>& db) {
            std::vector<T> q = vector_from_python<T>(p.get(0));
            return check(db.search_graph_first(q, anchors, top_k, max_anchor));
          }));
        });

  t.add(Method{"search_exact",
               {{"query_vector", Kind::Object}, {"top_k", Kind::U64}},
               "list[SearchHit]"},
        [](PyRuzoriRA& self, const Args& p) {
          SharedBorrow b(self.borrow);
          const uint64_t top_k = p.u64(1);
          return hits_to_python(self.visit([&]<class T>(Database<T>& db) {
            std::vector<T> q = vector_from_python<T>(p.get(0));
            // check raises on a failed result, so hits_to_python sees successful ones only. As in
            // search_graph_first, the lock is not released here.
            return check(db.search_exact(q, top_k));
          }));
        });

  t.add_plain(
      "clear_search_state",
      [](PyRuzoriRA& self) {
        // Shared, because a running search holds a shared borrow too: this call has to coexist
        // with it in order to wait for it.
        SharedBorrow b(self.borrow);
        self.visit([](auto& db) {
          Result<void> r = [&] {
            GilRelease unlocked;
            return db.clear_search_state();
          }();
          // Outside the inner lambda, so the lock is back before an error is raised.
          check(std::move(r));
        });
      },
      nb::sig("def clear_search_state(self) -> None"));
}

}  // namespace

void add_search_methods(MethodTable& t) {
  add_vector_searches(t);
  add_pipeline_searches(t);
  add_direct_searches(t);
}

}  // namespace ruzorira::py
