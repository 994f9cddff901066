/* The plug-in of the pipeline benchmark: a re-rank that keeps every score. */
#include "ruzorira/hook_plugin.h"

int32_t orvane_rerank(FfiSearchHit* hits, size_t n) {
  for (size_t i = 0; i < n; ++i) hits[i].score = hits[i].score * 1.0f;
  return 0;
}
