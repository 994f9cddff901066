/*
 * Turns a comma-separated directive string into a level filter and writes each event that passes
 * it as one text line to a file descriptor. An event meets two gates: the macros compare its level
 * with the atomic g_max_level without a lock, then emit checks the filter for the event's own
 * target under the state mutex. Installing fills the shared state and raises g_max_level, so
 * events before that are dropped. Accepted lines are built by format_line and travel through a
 * spdlog logger to a sink that calls write itself.
 */
#include "base/log.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include "base/utf8.h"

namespace ruzorira::log {

std::atomic<uint8_t> g_max_level{0};

namespace {

// An empty target is refused, so "=debug" is reported as bad instead of acting as a directive for
// every target.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Writes whole lines straight to a file descriptor, completing short writes.
class FdSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::atomic<int> fd{1};

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const char* p = msg.payload.data();
    size_t left = msg.payload.size();
    // Read once per message, so a line goes to one descriptor even if the test hook switches it
    // midway. The base sink holds its mutex during this call, which keeps lines of different
    // threads from interleaving.
    int out = fd.load();
    while (left > 0) {
      ssize_t n = ::write(out, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // nowhere to report a failing log sink
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  // Nothing is buffered in the process, so there is nothing to flush.
  void flush_() override {}
};

// The mutex guards everything here except the sink, whose pointer is never replaced and whose
// descriptor is atomic.
struct State {
  std::mutex mu;
  bool installed = false;
  Filter filter;
  bool color = true;
  std::shared_ptr<FdSink> sink = std::make_shared<FdSink>();
  std::shared_ptr<spdlog::logger> logger;
};

State& state() {
  static State* s = new State();  // never destroyed: events may arrive during exit
  return *s;
}

}  // namespace

// Folds ASCII letters only and trims nothing: "WARN" parses, while "warning" and " warn" give
// nullopt.
std::optional<Level> parse_level(std::string_view s) {
  std::string l;
  for (char c : s) l.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  if (l == "off") return Level::Off;
  if (l == "error") return Level::Error;
  if (l == "warn") return Level::Warn;
  if (l == "info") return Level::Info;
  if (l == "debug") return Level::Debug;
  if (l == "trace") return Level::Trace;
  return std::nullopt;
}

const char* level_name(Level l) {
  switch (l) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
    case Level::Off:
      break;
  }
  return "OFF";
}

Filter Filter::parse(std::string_view spec, std::vector<std::string>* bad) {
  Filter f;
  size_t start = 0;
  // With <= an empty spec still makes one pass, which finds an empty piece; the last piece sets
  // start to size + 1 and ends the loop.
  while (start <= spec.size()) {
    size_t comma = spec.find(',', start);
    if (comma == std::string_view::npos) comma = spec.size();
    std::string_view piece = spec.substr(start, comma - start);
    start = comma + 1;
    // Surrounding blanks are not part of a directive.
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t'))
      piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      // Level names are tried first, so a bare "debug" is a level for every target and never a
      // target called debug.
      if (auto lvl = parse_level(piece)) {
        f.add({"", *lvl});
      } else if (valid_target(piece)) {
        f.add({std::string(piece), Level::Trace});  // a bare target enables everything
      } else if (bad) {
        bad->push_back(std::string(piece));
      }
      continue;
    }
    std::string_view target = piece.substr(0, eq);
    auto lvl = parse_level(piece.substr(eq + 1));
    if (!lvl || !valid_target(target)) {
      if (bad) bad->push_back(std::string(piece));
      continue;
    }
    f.add({std::string(target), *lvl});
  }
  return f;
}

// Keeps at most one directive per target: in "a=warn,a=debug" the later one wins, in the earlier
// one's position.
void Filter::add(Directive d) {
  for (auto& e : directives_) {
    if (e.target == d.target) {
      e.level = d.level;
      return;
    }
  }
  directives_.push_back(std::move(d));
}

// The longest matching target wins, whatever the order. A directive for "a::b" covers "a::b" and
// "a::b::c" but not "a::bc", because "::" must follow the prefix.
Level Filter::level_for(std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    bool applies =
        d.target.empty() ||
        (target.substr(0, d.target.size()) == d.target &&
         (target.size() == d.target.size() || target.substr(d.target.size(), 2) == "::"));
    if (applies && (!best || d.target.size() > best->target.size())) best = &d;
  }
  return best ? best->level : Level::Off;
}

Level Filter::max_level() const {
  uint8_t m = 0;
  for (const auto& d : directives_) m = std::max(m, static_cast<uint8_t>(d.level));
  return static_cast<Level>(m);
}

bool install(Filter filter, bool color) {
  State& s = state();
  std::lock_guard lk(s.mu);
  if (s.installed) return false;
  s.filter = std::move(filter);
  s.color = color;
  s.logger = std::make_shared<spdlog::logger>("ruzorira", s.sink);
  s.logger->set_level(spdlog::level::trace);
  s.logger->set_pattern("%v", spdlog::pattern_time_type::utc);
  s.installed = true;
  // Published after the rest of the state is filled in, and read from s.filter because the
  // parameter has been moved from.
  g_max_level.store(static_cast<uint8_t>(s.filter.max_level()));
  return true;
}

bool installed() {
  State& s = state();
  std::lock_guard lk(s.mu);
  return s.installed;
}

bool init_from_env() {
  const char* nc = std::getenv("NO_COLOR");
  // The value itself is not interpreted: NO_COLOR=0 turns colour off too, while an empty one
  // leaves it on.
  bool color = !(nc && *nc && is_valid_utf8(nc));
  const char* spec = std::getenv("RUZORIRA_LOG");
  std::string text = (spec && is_valid_utf8(spec)) ? spec : "";
  std::vector<std::string> bad;
  Filter f = Filter::parse(text, &bad);
  // Written directly to descriptor 2, since the logger may not be installed yet and emit would
  // drop them.
  for (const auto& b : bad) {
    std::string line = fmt::format(
        "warning: ignoring invalid RUZORIRA_LOG directive '{}' (expected a level, a target "
        "or target=level)\n",
        b);
    (void)!::write(2, line.data(), line.size());
  }
  if (f.empty()) f.add({"", Level::Error});
  f.add({"", Level::Info});
  return install(std::move(f), color);
}

std::string format_line(int64_t unix_micros, Level level, std::string_view target,
                        std::string_view message, const std::vector<Field>& fields, bool color) {
  // Rounds down for times before 1970 so that micros stays in 0..999999: -1 gives secs -1 and
  // micros 999999, where plain division would give 0 and -1.
  int64_t secs = unix_micros >= 0 ? unix_micros / 1000000 : (unix_micros - 999999) / 1000000;
  int64_t micros = unix_micros - secs * 1000000;
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string ts = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                               tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
  std::string lvl = fmt::format("{:>5}", level_name(level));
  std::string out;
  if (color) {
    const char* c = "";
    switch (level) {
      case Level::Error:
        c = "\x1b[31m";
        break;
      case Level::Warn:
        c = "\x1b[33m";
        break;
      case Level::Info:
        c = "\x1b[32m";
        break;
      case Level::Debug:
        c = "\x1b[34m";
        break;
      default:
        c = "\x1b[35m";
        break;
    }
    out = fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m \x1b[2m{}\x1b[0m\x1b[2m:\x1b[0m {}", ts, c, lvl,
                      target, message);
    for (const auto& f : fields)
      out += fmt::format(" \x1b[3m{}\x1b[0m\x1b[2m=\x1b[0m{}", f.name, f.value);
  } else {
    out = fmt::format("{} {} {}: {}", ts, lvl, target, message);
    for (const auto& f : fields) out += fmt::format(" {}={}", f.name, f.value);
  }
  out.push_back('\n');
  return out;
}

void emit(Level level, std::string_view target, std::string_view message,
          const std::vector<Field>& fields) {
  State& s = state();
  std::shared_ptr<spdlog::logger> logger;
  bool color;
  {
    std::lock_guard lk(s.mu);
    // Off passes the macro's gate, since 0 <= 0, and would pass the comparison below as well, so
    // it is refused here.
    if (!s.installed || level == Level::Off) return;
    // Needed after the global gate, which only knows the highest level of any directive. With
    // "a=trace,b=warn" a debug event for b gets this far and stops here.
    if (static_cast<uint8_t>(level) > static_cast<uint8_t>(s.filter.level_for(target))) return;
    // Copied so that formatting and writing happen outside the lock; the shared pointer keeps the
    // logger alive if a reset runs meanwhile.
    logger = s.logger;
    color = s.color;
  }
  auto now = std::chrono::system_clock::now();
  int64_t micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::string line = format_line(micros, level, target, message, fields, color);
  // The line is passed as an argument, so braces in a message are not read as format fields. The
  // fixed info level only has to pass the logger's own threshold; the real level is already in the
  // text.
  logger->log(spdlog::level::info, "{}", line);
}

void TEST_set_output_fd(int fd) { state().sink->fd.store(fd); }

// Allows install to succeed again. The sink stays, so a descriptor set by TEST_set_output_fd
// remains in force.
void TEST_reset() {
  State& s = state();
  std::lock_guard lk(s.mu);
  s.installed = false;
  s.filter = Filter();
  s.logger.reset();
  g_max_level.store(0);
}

}  // namespace ruzorira::log
