// The one process-wide log sink of the test binary: it keeps every record it
// is handed, and runs a test's own code as each one arrives.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/log.h"

namespace tolvane::log {

struct CapturedRecord {
  std::string target;
  Level level;
  std::string message;
  std::string file;
  std::uint32_t line;
};

class CapturingSink final : public Sink {
 public:
  void log(const Record& r) override {
    CapturedRecord captured{std::string(r.target), r.level, std::string(r.message), r.file ? r.file : "", r.line};
    records.push_back(captured);
    if (on_record) on_record(captured);
  }

  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const CapturedRecord& record : records) out.push_back(record.message);
    return out;
  }

  std::vector<CapturedRecord> records;
  std::function<void(const CapturedRecord&)> on_record;
};

// Installed by the first caller with the maximum level at debug; every caller
// gets it emptied and without a hook.
inline CapturingSink& capturing_sink() {
  static CapturingSink* const installed = [] {
    auto* sink = new CapturingSink;
    EXPECT_TRUE(set_sink(sink).has_value());
    set_max_level(LevelFilter::debug);
    return sink;
  }();
  installed->records.clear();
  installed->on_record = nullptr;
  return *installed;
}

}  // namespace tolvane::log
