#pragma once
// Logging facade. Every subsystem logs through RZ_LOG_*; nothing is formatted
// unless the event's level passes the cheap global check. Output goes to file
// descriptor 1, one flushed line per event, once init_logger() has installed the
// filter; before that every event is dropped. Never calls into Python.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace ruzorira::log {

enum class Level : uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::optional<Level> parse_level(std::string_view s);
const char* level_name(Level l);  // "ERROR", "WARN", ...

struct Directive {
  std::string target;  // empty = every target
  Level level = Level::Off;
};

// Directives parsed from the filter variable ("warn", "ruzorira::storage=debug", ...).
class Filter {
 public:
  // Splits at commas, drops empty pieces, skips unparsable ones; each skipped piece
  // is described in `bad` (when given).
  static Filter parse(std::string_view spec, std::vector<std::string>* bad = nullptr);
  void add(Directive d);  // a target-less directive replaces the previous target-less one
  bool empty() const { return directives_.empty(); }
  // The level of the most specific directive whose target is a prefix of `target`
  // at a "::" boundary; Off when none applies.
  Level level_for(std::string_view target) const;
  Level max_level() const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

struct Field {
  std::string_view name;
  std::string value;
};

// The global level: the highest level any directive enables (Off until installed).
extern std::atomic<uint8_t> g_max_level;
inline bool level_enabled(Level l) {
  return static_cast<uint8_t>(l) <= g_max_level.load(std::memory_order_relaxed);
}

// Installs the filter process-wide. Returns false (changing nothing) when one is
// already installed.
bool install(Filter filter, bool color);
bool installed();
// Reads RUZORIRA_LOG and NO_COLOR and installs; warnings for bad pieces go to stderr.
bool init_from_env();

// Formats one event line as the facility prints it (exposed for tests).
std::string format_line(int64_t unix_micros, Level level, std::string_view target,
                        std::string_view message, const std::vector<Field>& fields, bool color);

void emit(Level level, std::string_view target, std::string_view message,
          const std::vector<Field>& fields = {});

// Test hooks: redirect output to another descriptor; drop the installed filter.
void TEST_set_output_fd(int fd);
void TEST_reset();

}  // namespace ruzorira::log

#define RZ_LOG(level, target, ...)                                      \
  do {                                                                  \
    if (::ruzorira::log::level_enabled(level))                          \
      ::ruzorira::log::emit(level, target, ::fmt::format(__VA_ARGS__)); \
  } while (0)
#define RZ_LOG_ERROR(target, ...) RZ_LOG(::ruzorira::log::Level::Error, target, __VA_ARGS__)
#define RZ_LOG_WARN(target, ...) RZ_LOG(::ruzorira::log::Level::Warn, target, __VA_ARGS__)
#define RZ_LOG_INFO(target, ...) RZ_LOG(::ruzorira::log::Level::Info, target, __VA_ARGS__)
#define RZ_LOG_DEBUG(target, ...) RZ_LOG(::ruzorira::log::Level::Debug, target, __VA_ARGS__)
#define RZ_LOG_TRACE(target, ...) RZ_LOG(::ruzorira::log::Level::Trace, target, __VA_ARGS__)
