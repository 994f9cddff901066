#pragma once
// The query's two forms in a search: hooks and the mathematical stages see f32, the
// recall stages see the store's element type.

#include <cstdint>
#include <span>
#include <vector>

#include "vector/vector.h"

namespace ruzorira {

// f32 -> u64 word: truncation toward zero; NaN and negatives give 0, 2^64 and above
// the largest word.
uint64_t f32_to_u64_saturating(float x);

// The f32 working query: f16 widened exactly, u64 words as their unsigned values
// rounded to the nearest f32.
template <VectorElement T>
std::vector<float> to_working_query(std::span<const T> query) {
  std::vector<float> out(query.size());
  widen_to_f32(query, out.data());
  return out;
}

// The working query back in the element type: f16 rounds to nearest (ties to even),
// u64 truncates with saturation. An f32 holds only 24 significant bits, so where a
// value is still what `original` widened to, the original element is kept: a u64
// word survives the round trip whole unless a hook changed it.
template <VectorElement T>
std::vector<T> from_working_query(std::span<const float> working, std::span<const T> original) {
  std::vector<T> out(working.size());
  for (size_t i = 0; i < working.size(); ++i) {
    const float w = working[i];
    if constexpr (std::is_same_v<T, float>) {
      out[i] = w;
    } else if constexpr (std::is_same_v<T, f16>) {
      out[i] = f32_to_f16(w);
    } else {
      out[i] = i < original.size() && w == VectorType<T>::to_f32(original[i])
                   ? original[i]
                   : f32_to_u64_saturating(w);
    }
  }
  return out;
}

}  // namespace ruzorira
