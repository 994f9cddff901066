/*
 * ruzorira search plug-ins: the C interface.
 *
 * A plug-in is a shared library that a database loads as its search hook. It may
 * export either or both of the two functions below (a missing one leaves that stage
 * to the database). Both can be called from several threads at once, while a search
 * holds the database's read lock: they must be thread-safe and must not call back
 * into the database to write.
 *
 * Every symbol the library needs must resolve when it is loaded: it is opened with
 * immediate binding, so a missing dependency fails the load instead of a search.
 */
#ifndef RUZORIRA_HOOK_PLUGIN_H
#define RUZORIRA_HOOK_PLUGIN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One hit: 16 bytes, 8-byte aligned. The 4 bytes after `score` are padding, neither
 * set nor read by the host. Id 0 marks an unused record. */
typedef struct FfiSearchHit {
  uint64_t id;
  float score;
} FfiSearchHit;

/* Custom recall. `query` holds `dim` floats (read only); `out` holds 2 * top_k records,
 * all zero on entry, and *out_count is 0 on entry. Write hits into `out` and their
 * number into *out_count (counts above 2 * top_k are cut; records with id 0 are
 * skipped). Each hit's score is added to its id's fused score, so an id returned twice
 * gets the sum. Return 0 on success; anything else makes the database log a warning and
 * use its built-in recall. */
int32_t orvane_recall(const float* query, size_t dim, size_t top_k, FfiSearchHit* out,
                      size_t* out_count);

/* Re-ranking. Record i holds hit i of the current list; overwrite the scores in place
 * and keep the records in their order (only the scores are read back, by position;
 * ids written here are ignored). Called for an empty list too (n = 0; then `hits` must
 * not be read). Return 0 on success; anything else keeps the list unchanged. The
 * database sorts the hits by the new scores, best first. */
int32_t orvane_rerank(FfiSearchHit* hits, size_t n);

#ifdef __cplusplus
}
#endif

#endif /* RUZORIRA_HOOK_PLUGIN_H */
