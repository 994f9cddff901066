#include "pipeline/query_convert.h"

namespace ruzorira {

uint64_t f32_to_u64_saturating(float x) {
  if (!(x > 0.0f)) return 0;  // NaN, zero and negatives
  if (x >= 18446744073709551616.0f) return UINT64_MAX;
  return static_cast<uint64_t>(x);
}

}  // namespace ruzorira
