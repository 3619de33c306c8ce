#include <pthread.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>

#include "common/io_time.h"
#include "common/utf8.h"

namespace tolvane {
namespace {

// Each ill-formed piece is one maximal subpart, the unit that one U+FFFD
// replaces; a well-formed character is taken whole.
TEST(Utf8, ReadsCharactersAndMaximalIllFormedSubparts) {
  const struct {
    std::string bytes;
    char32_t code;
    std::size_t length;
    bool valid;
  } cases[] = {
      {"a", U'a', 1, true},
      {"\xC3\xA9", U'\u00E9', 2, true},
      {"\xE2\x80\xA8", U'\u2028', 3, true},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4, true},
      {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4, true},
      {"\xFF", 0xFFFD, 1, false},
      {"\x80", 0xFFFD, 1, false},
      {"\xC0\xAF", 0xFFFD, 1, false},          // overlong lead
      {"\xE0\x80\xAF", 0xFFFD, 1, false},      // overlong
      {"\xED\xA0\x80", 0xFFFD, 1, false},      // surrogate
      {"\xF4\x90\x80\x80", 0xFFFD, 1, false},  // beyond U+10FFFF
      {"\xC3", 0xFFFD, 1, false},              // cut short by the end
      {"\xE2\x82", 0xFFFD, 2, false},
      {"\xF0\x9F\x98x", 0xFFFD, 3, false},     // cut short by another character
  };
  for (const auto& c : cases) {
    const Utf8Char read = read_utf8(c.bytes, 0);
    EXPECT_EQ(read.code, c.code) << c.bytes;
    EXPECT_EQ(read.length, c.length) << c.bytes;
    EXPECT_EQ(read.valid, c.valid) << c.bytes;
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid && c.length == c.bytes.size()) << c.bytes;
  }
  // Past the first eight ASCII bytes too.
  EXPECT_TRUE(is_valid_utf8("plain ascii \xc3\xa9 \xf0\x9f\x98\x80 and more"));
  EXPECT_FALSE(is_valid_utf8("plain ascii then \xff"));
}

TEST(Utf8, LossyTextReplacesEachIllFormedSubpart) {
  EXPECT_EQ(utf8_lossy("ok \xc3\xa9"), "ok \xc3\xa9");
  EXPECT_EQ(utf8_lossy("a\xF0\x9F\x98z\xE2\x82\xFF\xC3"),
            "a\xEF\xBF\xBDz\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf8, WhiteSpaceIsUnicodesWhiteSpaceProperty) {
  for (const char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000',
                           U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(is_unicode_space(c)) << static_cast<std::uint32_t>(c);
  }
  for (const char32_t c :
       {U'\b', U'\x0E', U'\x1F', U'a', U'\u180E', U'\u200B', U'\u2060', U'\uFEFF', char32_t{0xFFFD}}) {
    EXPECT_FALSE(is_unicode_space(c)) << static_cast<std::uint32_t>(c);
  }
}

TEST(Time, SecondsBecomeDurationsRoundedToEvenNanoseconds) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (const double zero : {-0.0, 0.0, nan, inf, -inf, -1.5, 1e-10, 4e-10}) {
    EXPECT_EQ(seconds_to_duration(zero), Duration{}) << zero;
  }
  const struct {
    double seconds;
    Duration duration;
  } cases[] = {
      {1.5, {1, 500'000'000}},
      {6e-10, {0, 1}},
      {0.1, {0, 100'000'000}},          // 0.1000000000000000055... rounds down
      {1.0000000006, {1, 1}},           // the nearest nanosecond, not truncated
      {3.9999999999999996, {4, 0}},     // rounds up into the next second
      {1.0 / 1024, {0, 976'562}},       // 976562.5 ns: the tie goes to the even count
      {3.0 / 1024, {0, 2'929'688}},     // 2929687.5 ns
      {4503599627370496.0, {4503599627370496u, 0}},
      {18446744073709549568.0, {18446744073709549568u, 0}},
  };
  for (const auto& [seconds, duration] : cases) EXPECT_EQ(seconds_to_duration(seconds), duration) << seconds;
  EXPECT_FALSE(seconds_to_duration(18446744073709551616.0));
  EXPECT_FALSE(seconds_to_duration(1e300));
}

TEST(Time, DeadlinesPastTheClockRangeAreNone) {
  const auto now = Instant::now();
  EXPECT_TRUE(now.checked_add(Duration{1'000'000'000, 999'999'999}));
  EXPECT_FALSE(now.checked_add(Duration{std::uint64_t{1} << 63, 0}));
  const auto secs_left = static_cast<std::uint64_t>(INT64_MAX - now.secs);
  EXPECT_FALSE(now.checked_add(Duration{secs_left, 999'999'999 - now.nanos + 1}));
  const auto soon = deadline_after(Duration{1, 0});
  ASSERT_TRUE(soon);
  EXPECT_LE(Instant::now().until(*soon), (Duration{1, 0}));
  EXPECT_FALSE(deadline_after(Duration{std::uint64_t{1} << 63, 0}));
}

// Signals to the sleeping thread, with a handler that does not restart
// calls, each interrupt the pause; it still lasts its whole length.
TEST(Time, SleepGoesOnAfterSignals) {
  struct sigaction handler {};
  struct sigaction previous {};
  handler.sa_handler = [](int) {};
  ASSERT_EQ(::sigaction(SIGUSR1, &handler, &previous), 0);
  std::atomic<bool> done{false};
  std::chrono::steady_clock::duration slept{};
  std::thread sleeper([&] {
    const auto start = std::chrono::steady_clock::now();
    sleep_for(Duration::from_millis(200));
    slept = std::chrono::steady_clock::now() - start;
    done = true;
  });
  while (!done) {
    ::pthread_kill(sleeper.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  sleeper.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_GE(slept, std::chrono::milliseconds(200));
}

}  // namespace
}  // namespace tolvane
