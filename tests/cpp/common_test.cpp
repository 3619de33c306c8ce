#include <signal.h>
#include <time.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <functional>
#include <mutex>
#include <thread>

#include "common/io.h"
#include "common/io_time.h"
#include "common/signal_check.h"
#include "common/utf8.h"
#include "full_backlog.h"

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

// Runs `wait` on a thread of its own while a timer signals that thread every
// `interval` (a handler that does not restart calls), for 3 s at most, so
// that a wait which signals would keep going ends and shows how long it
// took; gives its error text ("" on success) and that time. The kernel's
// timer keeps the pace however busy the machine is.
std::pair<std::string, std::chrono::steady_clock::duration> interrupted(
    const std::function<IoResult<void>()>& wait, std::chrono::nanoseconds interval = std::chrono::milliseconds(10)) {
  struct sigaction handler {};
  struct sigaction previous {};
  handler.sa_handler = [](int) {};
  ::sigaction(SIGUSR1, &handler, &previous);
  std::mutex timer_mutex;  // the timer is deleted once, never while disarmed
  timer_t timer{};
  bool ticking = false;
  bool made = false;
  std::atomic<bool> done{false};
  std::string text;
  std::chrono::steady_clock::duration took{};
  std::thread waiter([&] {
    {
      const std::lock_guard lock(timer_mutex);
      sigevent to_me{};
      to_me.sigev_notify = SIGEV_THREAD_ID;
      to_me.sigev_signo = SIGUSR1;
      to_me._sigev_un._tid = ::gettid();
      const timespec every{0, static_cast<long>(interval.count())};
      const itimerspec pace{every, every};
      ticking = ::timer_create(CLOCK_MONOTONIC, &to_me, &timer) == 0;
      made = ticking && ::timer_settime(timer, 0, &pace, nullptr) == 0;
    }
    const auto start = std::chrono::steady_clock::now();
    const auto outcome = wait();
    took = std::chrono::steady_clock::now() - start;
    text = outcome ? "" : outcome.error().text();
    const std::lock_guard lock(timer_mutex);
    if (ticking) ::timer_delete(timer);
    ticking = false;
    done = true;
  });
  const auto stop_at = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!done && std::chrono::steady_clock::now() < stop_at) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  {
    const std::lock_guard lock(timer_mutex);
    const itimerspec stopped{};
    if (ticking) ::timer_settime(timer, 0, &stopped, nullptr);
  }
  waiter.join();
  EXPECT_TRUE(made) << "no timer could be set";
  ::sigaction(SIGUSR1, &previous, nullptr);
  return {text, took};
}

// Signals to the sleeping thread, with a handler that does not restart
// calls, each interrupt the pause; it still lasts its whole length.
TEST(Time, SleepGoesOnAfterSignals) {
  const auto [text, slept] = interrupted([]() -> IoResult<void> {
    sleep_for(Duration::from_millis(200));
    return {};
  });
  EXPECT_GE(slept, std::chrono::milliseconds(200));
}

// The host's answer when a signal interrupts a wait, set by each case; it
// lets every wait go on otherwise, as no check at all would.
class ScriptedCheck final : public SignalCheck {
 public:
  ScriptedCheck() { set_signal_check(*this); }
  bool may_go_on() const override {
    asked.fetch_add(1);
    return go_on.load();
  }
  std::atomic<bool> go_on{true};
  mutable std::atomic<int> asked{0};
};

// A check that forks when first asked, as a Python handler calling
// os.fork() does, and then answers as `inner` would in both processes.
class ForkingCheck final : public SignalCheck {
 public:
  explicit ForkingCheck(const SignalCheck& inner) : inner_(inner) {}
  bool may_go_on() const override {
    if (!forked_.exchange(true)) {
      const pid_t pid = ::fork();
      if (pid > 0) child = pid;
    }
    return inner_.may_go_on();
  }
  mutable std::atomic<pid_t> child{0};

 private:
  const SignalCheck& inner_;
  mutable std::atomic<bool> forked_{false};
};

ScriptedCheck& scripted_check() {
  static ScriptedCheck check;
  return check;
}

// Every wait of the Unix-socket clients asks the check after a signal: "go
// on" waits out what is left of its bound, "stop" ends it at once.
TEST(SignalCheck, DecidesWhetherAnInterruptedWaitGoesOn) {
  using std::chrono::milliseconds;
  char dir_pattern[] = "/tmp/signal-check-XXXXXX";
  const std::string dir = ::mkdtemp(dir_pattern);
  const std::string busy_path = dir + "/busy.sock";
  test_peer::FullBacklog busy(busy_path);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd silent(pair[0]), quiet_peer(pair[1]);
  const Duration bound = Duration::from_millis(200);
  const std::vector<std::pair<const char*, std::function<IoResult<void>()>>> waits{
      {"pause", [&] { return pause_for(bound); }},
      {"receive",
       [&]() -> IoResult<void> {
         char byte;
         auto got = receive(silent.get(), &byte, 1, bound);
         if (!got) return std::unexpected(got.error());
         return {};
       }},
      {"connect",
       [&]() -> IoResult<void> {
         auto made = connect_unix_stream(busy_path, bound);
         if (!made) return std::unexpected(made.error());
         return {};
       }},
  };
  ScriptedCheck& check = scripted_check();
  // Signals faster than the kernel's clock tick end a connect at its
  // deadline all the same.
  check.go_on = true;
  const auto [late, late_took] = interrupted(waits[2].second, std::chrono::microseconds(50));
  EXPECT_EQ(late, "Resource temporarily unavailable (os error 11)");
  EXPECT_LT(late_took, milliseconds(1000));

  // In the child of a check that forked, the wait ends as interrupted,
  // whatever the check answers; the parent waits its wait out.
  for (const auto& [name, wait] : waits) {
    ForkingCheck forking(check);
    set_signal_check(forking);
    const pid_t parent = ::getpid();
    const auto [text, took] = interrupted([&, &wait = wait] {
      auto outcome = wait();
      if (::getpid() != parent) ::_exit(!outcome && outcome.error().is_interrupted() ? 0 : 1);
      return outcome;
    });
    set_signal_check(check);
    EXPECT_GE(took, milliseconds(200)) << name;
    int status = -1;
    ASSERT_GT(forking.child.load(), 0) << name;
    ASSERT_EQ(::waitpid(forking.child.load(), &status, 0), forking.child.load()) << name;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name << ": status " << status;
  }

  for (const auto& [name, wait] : waits) {
    check.go_on = true;
    check.asked = 0;
    const auto [went_on, went_on_took] = interrupted(wait);
    EXPECT_EQ(went_on, std::string(name) == "pause" ? "" : "Resource temporarily unavailable (os error 11)") << name;
    EXPECT_GE(went_on_took, milliseconds(200)) << name;
    EXPECT_LT(went_on_took, milliseconds(1000)) << name;
    EXPECT_GT(check.asked.load(), 1) << name;

    check.go_on = false;
    const auto [stopped, stopped_took] = interrupted(wait);
    EXPECT_EQ(stopped, "Interrupted system call (os error 4)") << name;
    EXPECT_LT(stopped_took, milliseconds(150)) << name;
  }
  // A pause asks before it sleeps too: a signal that came while its loop was
  // between two waits interrupted none, and would wait for the next one.
  check.go_on = false;
  check.asked = 0;
  const auto before_pause = std::chrono::steady_clock::now();
  const auto paused = pause_for(bound);
  EXPECT_LT(std::chrono::steady_clock::now() - before_pause, milliseconds(150));
  ASSERT_FALSE(paused);
  EXPECT_TRUE(paused.error().is_interrupted());
  EXPECT_EQ(check.asked.load(), 1);
  check.go_on = true;
  ::unlink(busy_path.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace tolvane
