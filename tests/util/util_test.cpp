/*
 * Unit tests for the utility layer, one group per helper: timestamp formatting and parsing,
 * prefixed random ids, byte-string text helpers, child processes, the background task runner and
 * per-target log filters. Each test calls the public helpers with fixed inputs and checks exact
 * outputs, so a test failure names the helper whose contract changed.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "util/error.h"
#include "util/log.h"
#include "util/process.h"
#include "util/runtime.h"
#include "util/text.h"
#include "util/time.h"
#include "util/uuid.h"

namespace quorvanel {
namespace {

TEST(Rfc3339, FormatsWithTheShortestFraction) {
  using namespace std::chrono;
  const timeutil::TimePoint base = timeutil::TimePoint(seconds(1765782489));  // 2025-12-15T07:08:09Z
  EXPECT_EQ(timeutil::to_rfc3339(base), "2025-12-15T07:08:09+00:00");
  // Fractions are printed in whole groups of three digits, so 120 ms gives ".120" rather than
  // ".12", and 5 ns needs all nine digits.
  EXPECT_EQ(timeutil::to_rfc3339(base + milliseconds(120)), "2025-12-15T07:08:09.120+00:00");
  EXPECT_EQ(timeutil::to_rfc3339(base + microseconds(123456)), "2025-12-15T07:08:09.123456+00:00");
  EXPECT_EQ(timeutil::to_rfc3339(base + nanoseconds(5)), "2025-12-15T07:08:09.000000005+00:00");
}

TEST(Rfc3339, ParsesAnyOffsetAndRejectsJunk) {
  using namespace std::chrono;
  const auto t = timeutil::parse_rfc3339("2025-12-15T07:08:09.5+02:00");
  ASSERT_TRUE(t);
  // The +02:00 offset is subtracted, so 07:08 becomes 05:08, and output is always normalised to
  // +00:00.
  EXPECT_EQ(timeutil::to_rfc3339(*t), "2025-12-15T05:08:09.500+00:00");
  EXPECT_TRUE(timeutil::parse_rfc3339("2025-12-15T07:08:09Z"));
  // Rejected: empty text, a date alone, month 13, a missing offset and an offset without a colon.
  for (const char* bad :
       {"", "2025-12-15", "2025-13-15T07:08:09Z", "2025-12-15T07:08:09", "not a time", "2025-12-15T07:08:09+0200"})
    EXPECT_FALSE(timeutil::parse_rfc3339(bad)) << bad;
}

TEST(Uuid, VersionFourLowerCase) {
  const std::regex form("^mem_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = uuid::new_id("mem_");
    // The four-character prefix plus the 36-character hyphenated id gives 40.
    EXPECT_EQ(id.size(), 40u);
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  // All 100 ids must be distinct for the set to reach 100.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Text, LossyAndLowerCase) {
  EXPECT_EQ(text::utf8_lossy("a\xff"
                             "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(text::utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");  // truncated sequence: one replacement
  EXPECT_TRUE(text::is_valid_utf8("h\xC3\xA9"));
  EXPECT_FALSE(text::is_valid_utf8("\xC0\x80"));
  EXPECT_EQ(text::to_lower("ÀBC Ollama"), "àbc ollama");
  EXPECT_EQ(text::trim("  \t x y \n"), "x y");
  EXPECT_EQ(text::trim(""), "");
  EXPECT_EQ(text::char_count("héllo"), 5u);
  EXPECT_EQ(text::take_chars("héllo", 2), "hé");
  // Quotes, backslashes, newlines and tabs get short escapes and other control bytes get braced
  // hex, while non-ASCII text is left as is.
  EXPECT_EQ(text::debug_quoted("a\"b\\c\nd\te\x1b é"), "\"a\\\"b\\\\c\\nd\\te\\u{1b} é\"");
}

TEST(Process, CapturesOutputStatusAndDeadline) {
  auto r = process::run({{"sh", "-c", "echo out; echo err >&2; exit 3"}});
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_FALSE(r.success());

  process::Options o{{"cat"}};
  o.input = "fed";
  EXPECT_EQ(process::run(o).out, "fed");

  // The backgrounded sleep keeps the output pipes open, so reading until end of output alone would
  // last 30 seconds, and the timing check expects far less.
  process::Options slow{{"sh", "-c", "sleep 30 & sleep 30"}};
  slow.deadline = std::chrono::milliseconds(200);
  const auto started = std::chrono::steady_clock::now();
  r = process::run(slow);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.success());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  // A program that cannot be started throws instead of returning a failed result.
  EXPECT_THROW(process::run({{"definitely-not-a-program-xyz"}}), Error);
  EXPECT_FALSE(process::can_start("definitely-not-a-program-xyz"));
  EXPECT_TRUE(process::can_start("sh"));

  process::Options env{{"sh", "-c", "echo \"$QV_A-$HOME\""}};
  env.env = {"QV_A=1", "HOME"};
  // The expected output shows the bare "HOME" entry leaves HOME empty in the child.
  EXPECT_EQ(process::run(env).out, "1-\n");
}

TEST(Runtime, SpawnSurvivesExceptionsAndWaitIdle) {
  std::atomic<int> done{0};
  // A throwing task must not stop the ten later tasks from running or wait_idle from succeeding.
  runtime::spawn([] { throw std::runtime_error("boom"); });
  for (int i = 0; i < 10; ++i) runtime::spawn([&] { ++done; });
  EXPECT_TRUE(runtime::wait_idle(std::chrono::seconds(10)));
  EXPECT_EQ(done.load(), 10);
  EXPECT_EQ(runtime::submit([] { return 41 + 1; }).get(), 42);
}

TEST(LogFilter, LevelsPerTarget) {
  struct Case {
    std::optional<std::string> filter;
    bool info, debug, storage_trace;
  };
  const Case cases[] = {
      {std::nullopt, true, false, false},
      {std::string("loud"), true, false, false},  // unknown text falls back to info, not silence
      {std::string("debug"), true, true, false},
      {std::string("warn,quorvanel::storage=trace"), false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter.value_or("(unset)"));
    // The filter is re-initialised for each case so earlier cases cannot leak levels into later
    // ones.
    log::init_with_filter(c.filter);
    EXPECT_EQ(log::get("quorvanel")->should_log(spdlog::level::info), c.info);
    EXPECT_EQ(log::get("quorvanel")->should_log(spdlog::level::debug), c.debug);
    EXPECT_EQ(log::get("quorvanel::storage")->should_log(spdlog::level::trace), c.storage_trace);
    // Target matching must not treat "quorvanel::storage" as a plain text prefix of
    // "quorvanel::storages".
    EXPECT_EQ(log::get("quorvanel::storages")->should_log(spdlog::level::trace), false);
  }
  // Restores the default filter so later tests see normal logging.
  log::init_with_filter(std::nullopt);
}

TEST(LogFilter, Syntax) {
  for (const char* ok : {"info", "DEBUG", "warn,quorvanel::storage=trace", "quorvanel=off"})
    EXPECT_TRUE(log::is_valid_filter(ok)) << ok;
  // "loud" is rejected here even though init_with_filter falls back to info for it.
  for (const char* bad : {"", "loud", "x=", "=info", "info,bogus"}) EXPECT_FALSE(log::is_valid_filter(bad)) << bad;
}

}  // namespace
}  // namespace quorvanel
