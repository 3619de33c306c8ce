#include "common/log.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "capturing_sink.h"

namespace tolvane::log {
namespace {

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
  CapturingSink& sink = capturing_sink();
  const std::uint32_t line = __LINE__ + 1;
  debug("tolvane_core::route", "Route {}/{} via {}", "10.0.0.0", 24, "tap0");
  warn("tolvane_core::tap", "busy");
  ASSERT_EQ(sink.records.size(), 2u);
  const CapturedRecord& first = sink.records[0];
  EXPECT_EQ(first.target, "tolvane_core::route");
  EXPECT_EQ(first.level, Level::debug);
  EXPECT_EQ(first.message, "Route 10.0.0.0/24 via tap0");
  EXPECT_EQ(first.line, line);
  EXPECT_NE(first.file.find("log_test.cpp"), std::string::npos);
  EXPECT_EQ(sink.records[1].level, Level::warn);
}

TEST(Log, NothingIsFormattedAboveTheMaximumLevel) {
  CapturingSink& sink = capturing_sink();
  int formatted = 0;
  set_max_level(LevelFilter::warn);
  debug("t", "{}", CountsFormatting{&formatted});
  EXPECT_EQ(formatted, 0);
  EXPECT_TRUE(sink.records.empty());
  warn("t", "{}", CountsFormatting{&formatted});
  EXPECT_EQ(formatted, 1);
  set_max_level(LevelFilter::debug);
}

TEST(Log, SecondInstallationIsRefused) {
  capturing_sink();
  CapturingSink other;
  EXPECT_FALSE(set_sink(&other).has_value());
}

// Makes a record whose texts die before the hold hands it over.
void dispatch_transient(Level level, const char* target, const char* message, std::uint32_t line) {
  const std::string owned_target = target, owned_message = message, owned_file = "src/area/file.cpp";
  dispatch(Record{owned_target, level, owned_message, owned_file.c_str(), line});
}

TEST(HeldRecords, KeepRecordsUntilReleasedThenHandThemOverInOrderAndWhole) {
  CapturingSink& sink = capturing_sink();
  HeldRecords held;
  dispatch_transient(Level::debug, "tolvane_core::route", "first", 7);
  dispatch_transient(Level::warn, "tolvane_core::tap", "second", 8);
  dispatch(Record{"tolvane_core::sysctl", Level::error, "third", nullptr, 0});
  EXPECT_TRUE(sink.records.empty());
  held.release();
  ASSERT_EQ(sink.records.size(), 3u);
  const std::vector<std::tuple<std::string, Level, std::string, std::string, std::uint32_t>> expected{
      {"tolvane_core::route", Level::debug, "first", "src/area/file.cpp", 7},
      {"tolvane_core::tap", Level::warn, "second", "src/area/file.cpp", 8},
      {"tolvane_core::sysctl", Level::error, "third", "", 0},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const CapturedRecord& r = sink.records[i];
    EXPECT_EQ(std::tie(r.target, r.level, r.message, r.file, r.line), expected[i]) << i;
  }
  // Released, the hold keeps nothing more.
  dispatch(Record{"t", Level::debug, "after", nullptr, 0});
  EXPECT_EQ(sink.records.size(), 4u);
}

TEST(HeldRecords, AnInnerHoldHandsOverToTheOuterOneWhichKeepsTheOrder) {
  CapturingSink& sink = capturing_sink();
  {
    HeldRecords outer;
    dispatch(Record{"t", Level::debug, "outer 1", nullptr, 0});
    {
      HeldRecords inner;
      dispatch(Record{"t", Level::debug, "inner", nullptr, 0});
      inner.release();
    }
    dispatch(Record{"t", Level::debug, "outer 2", nullptr, 0});
    EXPECT_TRUE(sink.records.empty());
  }
  EXPECT_EQ(sink.messages(), (std::vector<std::string>{"outer 1", "inner", "outer 2"}));
}

TEST(HeldRecords, RecordsTheSinkMakesWhileItIsHandedOneGoStraightThrough) {
  CapturingSink& sink = capturing_sink();
  sink.on_record = [](const CapturedRecord& record) {
    if (record.message == "held") dispatch(Record{"t", Level::debug, "made by the sink", nullptr, 0});
  };
  HeldRecords held;
  dispatch(Record{"t", Level::debug, "held", nullptr, 0});
  held.release();
  EXPECT_EQ(sink.messages(), (std::vector<std::string>{"held", "made by the sink"}));
}

TEST(HeldRecords, ASinkThatThrowsMissesNoLaterRecord) {
  CapturingSink& sink = capturing_sink();
  sink.on_record = [](const CapturedRecord& record) {
    if (record.message.starts_with("bad")) throw std::runtime_error(record.message);
  };
  for (const bool by_release : {true, false}) {
    sink.records.clear();
    {
      HeldRecords held;
      for (const char* message : {"bad 1", "good", "bad 2", "last"}) {
        dispatch(Record{"t", Level::debug, message, nullptr, 0});
      }
      if (by_release) {
        // The first failure is the one raised, once every record was handed over.
        try {
          held.release();
          ADD_FAILURE() << "the sink's failure was lost";
        } catch (const std::runtime_error& failure) {
          EXPECT_STREQ(failure.what(), "bad 1");
        }
      }
      // Otherwise the destructor hands them over and passes the failures by.
    }
    EXPECT_EQ(sink.messages(), (std::vector<std::string>{"bad 1", "good", "bad 2", "last"})) << by_release;
  }
}

}  // namespace
}  // namespace tolvane::log
