/* Test plug-ins for the hook tests, one source built into several libraries:
 *   PLUG_RECALL            exports orvane_recall; the first query value picks the case:
 *                          0 ids (3, skipped 0, 3, 5) with scores (0.25, -, 0.5, 0.125);
 *                          1 fails with 7; 2 succeeds with no hits; 3 fills every record
 *                          (ids 1, 2, ...) and claims SIZE_MAX hits; 4 fills the
 *                          records with the ids in query[1..] scored 1.0.
 *   PLUG_RERANK_SWAP       exports orvane_rerank: swaps records 0 and 1 whole, then
 *                          doubles every score.
 *   PLUG_RERANK_IDENTITY   exports orvane_rerank returning 0 without a change.
 *   PLUG_RERANK_FAIL       exports orvane_rerank returning -3.
 *   PLUG_UNRESOLVED        orvane_recall calls a function no library defines.
 * Every function is thread-safe (no state). */
#include <stdint.h>

#include "ruzorira/hook_plugin.h"

#ifdef PLUG_UNRESOLVED
extern int32_t rz_test_symbol_nobody_defines(void);
#endif

#ifdef PLUG_RECALL
int32_t orvane_recall(const float* query, size_t dim, size_t top_k, FfiSearchHit* out,
                      size_t* out_count) {
  int mode = dim > 0 ? (int)query[0] : 0;
  size_t cap = 2 * top_k;
  if (mode == 1) return 7;
  if (mode == 2) return 0;
  if (mode == 3) {
    for (size_t i = 0; i < cap; ++i) {
      out[i].id = i + 1;
      out[i].score = 1.0f;
    }
    *out_count = SIZE_MAX;
    return 0;
  }
  if (mode == 4) {
    size_t n = 0;
    for (size_t i = 1; i < dim && n < cap; ++i) {
      if (query[i] < 1.0f) continue;
      out[n].id = (uint64_t)query[i];
      out[n].score = 1.0f;
      ++n;
    }
    *out_count = n;
    return 0;
  }
  if (cap < 4) return 9;
  out[0].id = 3;
  out[0].score = 0.25f;
  out[2].id = 3;
  out[2].score = 0.5f;
  out[3].id = 5;
  out[3].score = 0.125f;
  *out_count = 4;
  return 0;
}
#endif

#ifdef PLUG_UNRESOLVED
int32_t orvane_recall(const float* query, size_t dim, size_t top_k, FfiSearchHit* out,
                      size_t* out_count) {
  (void)query;
  (void)dim;
  (void)top_k;
  (void)out;
  (void)out_count;
  return rz_test_symbol_nobody_defines();
}
#endif

#ifdef PLUG_RERANK_SWAP
int32_t orvane_rerank(FfiSearchHit* hits, size_t n) {
  if (n >= 2) {
    FfiSearchHit t = hits[0];
    hits[0] = hits[1];
    hits[1] = t;
  }
  for (size_t i = 0; i < n; ++i) hits[i].score = hits[i].score * 2.0f;
  return 0;
}
#endif

#ifdef PLUG_RERANK_IDENTITY
int32_t orvane_rerank(FfiSearchHit* hits, size_t n) {
  (void)hits;
  (void)n;
  return 0;
}
#endif

#ifdef PLUG_RERANK_FAIL
int32_t orvane_rerank(FfiSearchHit* hits, size_t n) {
  (void)hits;
  (void)n;
  return -3;
}
#endif
