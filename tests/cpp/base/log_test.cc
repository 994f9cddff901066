/*
 * Checks which log events reach the output, how a line looks and how bad filter text is reported.
 * Most filter tests go through run_with_env, which sets the environment, sends output and stderr
 * to temporary files, installs the logger, emits probes and hands both texts back. The logger is
 * process-wide state that accepts one installation until it is reset, so resets must come before
 * each new one. The remaining tests call the parser and formatter directly or read events through
 * a LogCapture.
 */
#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace ruzorira {
namespace {
namespace log_test {

using log::Level;

// Runs init_from_env() with the given environment, emits one event per (target,
// level) probe and returns what reached the output descriptor and stderr.
struct EnvRun {
  std::string out, err;
};

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

EnvRun run_with_env(const char* spec, const char* no_color,
                    const std::vector<std::pair<std::string, Level>>& probes) {
  testing::TempDir dir;
  // A null argument removes the variable, which keeps "unset" apart from "set to an empty string";
  // NO_COLOR below depends on that difference.
  if (spec)
    setenv("RUZORIRA_LOG", spec, 1);
  else
    unsetenv("RUZORIRA_LOG");
  if (no_color)
    setenv("NO_COLOR", no_color, 1);
  else
    unsetenv("NO_COLOR");
  int out = ::open(dir.file("out").c_str(), O_CREAT | O_RDWR | O_TRUNC | O_CLOEXEC, 0644);
  int err = ::open(dir.file("err").c_str(), O_CREAT | O_RDWR | O_TRUNC | O_CLOEXEC, 0644);
  // Keeps the real stderr so that it can be put back after descriptor 2 has been pointed at the
  // file.
  int saved_err = ::dup(2);
  ::dup2(err, 2);
  // Without this an earlier installation would still be in place and init_from_env() could not
  // install the filter under test.
  log::TEST_reset();
  log::TEST_set_output_fd(out);
  EXPECT_TRUE(log::init_from_env());
  for (const auto& [target, level] : probes)
    log::emit(level, target, fmt::format("probe {} {}", target, log::level_name(level)));
  // The logger is reset and pointed back at descriptor 1 before the file is closed, so no later
  // event goes to a closed descriptor.
  log::TEST_reset();
  log::TEST_set_output_fd(1);
  ::dup2(saved_err, 2);
  ::close(saved_err);
  ::close(out);
  ::close(err);
  // Cleared so that later tests in the process do not inherit this filter or colour setting.
  unsetenv("RUZORIRA_LOG");
  unsetenv("NO_COLOR");
  // The files are read while dir still exists; it is destroyed only after the result has been
  // built.
  return {slurp(dir.file("out")), slurp(dir.file("err"))};
}

// One directive string, one probe and whether that probe must appear in the output.
struct FilterCase {
  const char* spec;  // nullptr = unset
  const char* target;
  Level level;
  bool shown;
};

TEST(LogFilterTest, InitLoggerDirectiveTableOnRealOutput) {
  // A bare level such as "warn" or "debug" leaves these targets at their default of info; a
  // directive has to name them. A name covers itself and what follows it after "::", so
  // ruzorira::storage matches ruzorira::storage::wal but not ruzorira::storagex. The more specific
  // name wins, as with index=info under ruzorira=off. A name without a level lets even trace
  // through, and an unreadable piece leaves the default.
  const FilterCase cases[] = {
      {nullptr, "ruzorira::database", Level::Info, true},
      {nullptr, "ruzorira::database", Level::Debug, false},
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
    auto r = run_with_env(c.spec, "1", {{c.target, c.level}});
    // Only the part after the timestamp is searched for, since the time varies. The level is
    // right-aligned to five characters, so INFO gets a leading space.
    std::string line = fmt::format("{:>5} {}: probe {} {}\n", log::level_name(c.level), c.target,
                                   c.target, log::level_name(c.level));
    EXPECT_EQ(r.out.find(line) != std::string::npos, c.shown)
        << "spec '" << (c.spec ? c.spec : "(unset)") << "' " << line << " got: " << r.out;
  }
}

TEST(LogFilterTest, BadPieceWarnsOnStderrAndIsSkipped) {
  auto r = run_with_env("ruzorira=loud,ruzorira::database=debug", "1",
                        {{"ruzorira::database", Level::Debug}});
  // The warning quotes the rejected piece, and the valid piece after it still takes effect.
  EXPECT_NE(r.err.find("'ruzorira=loud'"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("DEBUG ruzorira::database: probe"), std::string::npos);
}

TEST(LogFilterTest, NoColorTable) {
  // An empty NO_COLOR counts as unset. Output goes to a regular file here, so colour does not
  // depend on a terminal.
  const std::pair<const char*, bool> cases[] = {{"1", false}, {"", true}, {nullptr, true}};
  for (auto [nc, coloured] : cases) {
    auto r = run_with_env(nullptr, nc, {{"ruzorira::database", Level::Info}});
    ASSERT_NE(r.out.find("probe"), std::string::npos);
    EXPECT_EQ(r.out.find("\x1b[") != std::string::npos, coloured) << (nc ? nc : "(unset)");
  }
}

TEST(LogFilterTest, UnparsablePiecesAreReported) {
  std::vector<std::string> bad;
  // Empty pieces between commas are dropped without a report; bad ones are collected in order, and
  // only the final "info" becomes a directive.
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
  // Fields follow the message as key=value, each after a space.
  EXPECT_EQ(log::format_line(t, Level::Error, "ruzorira::x", "m", {{"n", "3"}}, false),
            "2024-02-29T12:34:56.000789Z ERROR ruzorira::x: m n=3\n");
  std::string c = log::format_line(t, Level::Warn, "ruzorira::x", "m", {}, true);
  EXPECT_NE(c.find("\x1b["), std::string::npos);
  EXPECT_NE(c.find(" WARN"), std::string::npos);
}

TEST(LogFacadeTest, EventsReachOutputOnlyWhenEnabled) {
  {
    log::TEST_reset();
    EXPECT_FALSE(log::level_enabled(Level::Error));  // off until installed
  }
  // Here the bare "info" does apply to targets that no named directive covers, so database shows
  // INFO but not DEBUG.
  testing::LogCapture cap("ruzorira::storage=debug,info");
  RZ_LOG_INFO("ruzorira::database", "opened {}", 3);
  RZ_LOG_DEBUG("ruzorira::database", "hidden");
  RZ_LOG_DEBUG("ruzorira::storage::wal", "shown {}", "yes");
  RZ_LOG_TRACE("ruzorira::storage::wal", "hidden");
  std::string t = cap.text();
  EXPECT_NE(t.find("  INFO ruzorira::database: opened 3\n"), std::string::npos);
  EXPECT_NE(t.find(" DEBUG ruzorira::storage::wal: shown yes\n"), std::string::npos);
  EXPECT_EQ(t.find("hidden"), std::string::npos);
  // One newline per event, so exactly two of the four got through.
  EXPECT_EQ(testing::LogCapture::count(t, "\n"), 2);
  // A second installation changes nothing.
  EXPECT_FALSE(log::install(log::Filter::parse("trace"), false));
  EXPECT_FALSE(log::level_enabled(Level::Trace));
}

}  // namespace log_test
}  // namespace
}  // namespace ruzorira
