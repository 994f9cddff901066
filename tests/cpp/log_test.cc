/*
 * Checks the logger from filter text to written line. A spec is parsed into directives, the level
 * found for a target decides whether an event shows, and format_line renders the event with its
 * fields. The last test drives the macros through a LogCapture, so it depends on process-wide
 * logger state and resets that first; the other tests work on local filters and strings.
 */
#include "log.h"

#include <gtest/gtest.h>

#include "testing/log_capture.h"

namespace ruzorira {
namespace {

using log::Level;

// What init_logger builds from the filter variable: the variable's directives (or
// ERROR when none), then a target-less INFO that replaces any target-less one.
log::Filter init_filter(const std::string& spec) {
  auto f = log::Filter::parse(spec);
  // A spec that yields no directive, such as "" or "bogus=loud", gets Error here, which the next
  // add replaces, so both end at Info.
  if (f.empty()) f.add({"", Level::Error});
  f.add({"", Level::Info});
  return f;
}

struct FilterCase {
  const char* spec;
  const char* target;
  Level level;
  bool shown;
};

// The rows show that a longer matching target wins over a shorter one, and that matching goes by
// whole path segments: ruzorira::storage does not cover ruzorira::storagex.
TEST(LogFilterTest, InitLoggerDirectiveTable) {
  const FilterCase cases[] = {
      {"", "ruzorira::database", Level::Info, true},
      {"", "ruzorira::database", Level::Debug, false},
      {"warn", "ruzorira::database", Level::Info, true},
      {"debug", "ruzorira::storage::wal", Level::Debug, false},
      {"ruzorira=debug", "ruzorira::storage::wal", Level::Debug, true},
      {"ruzorira=debug", "ruzorira::storage::wal", Level::Trace, false},
      {"ruzorira=off", "ruzorira::database", Level::Error, false},
      {"ruzorira::storage=debug", "ruzorira::storage::wal", Level::Debug, true},
      {"ruzorira::storage=debug", "ruzorira::database", Level::Debug, false},
      {"ruzorira::storage=debug", "ruzorira::storagex", Level::Debug, false},
      {"ruzorira=off,ruzorira::index=info", "ruzorira::index::zevuza", Level::Info, true},
      {"ruzorira=off,ruzorira::index=info", "ruzorira::database", Level::Error, false},
      {"ruzorira", "ruzorira::database", Level::Trace, true},
      {"bogus=loud", "ruzorira::database", Level::Info, true},
  };
  for (const auto& c : cases) {
    auto f = init_filter(c.spec);
    // Levels count upwards with verbosity, so an event shows when its number is not above the
    // filter's; off has to lie below Error.
    bool shown = static_cast<int>(c.level) <= static_cast<int>(f.level_for(c.target));
    EXPECT_EQ(shown, c.shown) << "spec '" << c.spec << "' target " << c.target << " level "
                              << log::level_name(c.level);
  }
}

TEST(LogFilterTest, UnparsablePiecesAreReported) {
  std::vector<std::string> bad;
  // Empty pieces between commas are skipped without a report, and a bad piece does not stop the
  // parse: the final info is still taken.
  auto f = log::Filter::parse(",ruzorira=loud,,=info,a b,info", &bad);
  EXPECT_EQ(bad, (std::vector<std::string>{"ruzorira=loud", "=info", "a b"}));
  ASSERT_EQ(f.directives().size(), 1u);
  EXPECT_EQ(f.directives()[0].level, Level::Info);
}

TEST(LogFormatTest, LineFormatPlainAndColoured) {
  // 2024-02-29T12:34:56.000789Z
  int64_t t = 1709210096LL * 1000000 + 789;
  EXPECT_EQ(log::format_line(t, Level::Info, "ruzorira::database", "hello", {}, false),
            "2024-02-29T12:34:56.000789Z  INFO ruzorira::database: hello\n");
  // The level is padded on the left to five characters, and fields follow the message as
  // key=value.
  EXPECT_EQ(log::format_line(t, Level::Error, "ruzorira::x", "m", {{"n", "3"}}, false),
            "2024-02-29T12:34:56.000789Z ERROR ruzorira::x: m n=3\n");
  std::string c = log::format_line(t, Level::Warn, "ruzorira::x", "m", {}, true);
  EXPECT_NE(c.find("\x1b["), std::string::npos);
  EXPECT_NE(c.find(" WARN"), std::string::npos);
}

TEST(LogFacadeTest, EventsReachOutputOnlyWhenEnabled) {
  {
    log::reset_for_tests();
    EXPECT_FALSE(log::level_enabled(Level::Error));  // off until installed
  }
  testing::LogCapture cap("ruzorira::storage=debug,info");
  RZ_LOG_INFO("ruzorira::database", "opened {}", 3);
  RZ_LOG_DEBUG("ruzorira::database", "hidden");
  RZ_LOG_DEBUG("ruzorira::storage::wal", "shown {}", "yes");
  RZ_LOG_TRACE("ruzorira::storage::wal", "hidden");
  std::string t = cap.text();
  EXPECT_NE(t.find("  INFO ruzorira::database: opened 3\n"), std::string::npos);
  EXPECT_NE(t.find(" DEBUG ruzorira::storage::wal: shown yes\n"), std::string::npos);
  EXPECT_EQ(t.find("hidden"), std::string::npos);
  EXPECT_EQ(testing::LogCapture::count(t, "\n"), 2);
  // A second installation changes nothing.
  EXPECT_FALSE(log::install(log::Filter::parse("trace"), false));
  // Trace stays off because the capture's own filter goes no further than debug.
  EXPECT_FALSE(log::level_enabled(Level::Trace));
}

}  // namespace
}  // namespace ruzorira
