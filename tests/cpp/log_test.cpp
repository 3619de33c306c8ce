#include "common/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvane::log {
namespace {

struct Captured {
  std::string target;
  Level level;
  std::string message;
  std::string file;
  std::uint32_t line;
};

class CapturingSink final : public Sink {
 public:
  void log(const Record& r) override {
    records.push_back({std::string(r.target), r.level, std::string(r.message), r.file, r.line});
  }
  std::vector<Captured> records;
};

// The sink can be installed once per process; every test here shares it.
CapturingSink& sink() {
  static CapturingSink* installed = [] {
    auto* s = new CapturingSink;
    EXPECT_TRUE(set_sink(s).has_value());
    return s;
  }();
  return *installed;
}

struct CountsFormatting {
  int* count;
};

}  // namespace
}  // namespace tolvane::log

template <>
struct fmt::formatter<tolvane::log::CountsFormatting> : fmt::formatter<int> {
  auto format(const tolvane::log::CountsFormatting& c, format_context& ctx) const {
    return fmt::formatter<int>::format(++*c.count, ctx);
  }
};

namespace tolvane::log {
namespace {

TEST(Log, RecordsCarryTargetLevelMessageAndTheirOwnLine) {
  sink().records.clear();
  set_max_level(LevelFilter::debug);
  const std::uint32_t line = __LINE__ + 1;
  debug("tolvane_core::route", "Route {}/{} via {}", "10.0.0.0", 24, "tap0");
  warn("tolvane_core::tap", "busy");
  ASSERT_EQ(sink().records.size(), 2u);
  const Captured& first = sink().records[0];
  EXPECT_EQ(first.target, "tolvane_core::route");
  EXPECT_EQ(first.level, Level::debug);
  EXPECT_EQ(first.message, "Route 10.0.0.0/24 via tap0");
  EXPECT_EQ(first.line, line);
  EXPECT_NE(first.file.find("log_test.cpp"), std::string::npos);
  EXPECT_EQ(sink().records[1].level, Level::warn);
}

TEST(Log, NothingIsFormattedAboveTheMaximumLevel) {
  sink().records.clear();
  int formatted = 0;
  set_max_level(LevelFilter::warn);
  debug("t", "{}", CountsFormatting{&formatted});
  EXPECT_EQ(formatted, 0);
  EXPECT_TRUE(sink().records.empty());
  warn("t", "{}", CountsFormatting{&formatted});
  EXPECT_EQ(formatted, 1);
  set_max_level(LevelFilter::debug);
}

TEST(Log, SecondInstallationIsRefused) {
  sink();
  CapturingSink other;
  EXPECT_FALSE(set_sink(&other).has_value());
}

}  // namespace
}  // namespace tolvane::log
