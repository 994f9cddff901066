#pragma once
// Heterogeneous lookups in the node table's string-keyed maps take Abseil's view type.

#include <string_view>

#include <absl/strings/string_view.h>

namespace ruzorira {

inline absl::string_view key_view(std::string_view s) { return {s.data(), s.size()}; }

}  // namespace ruzorira
