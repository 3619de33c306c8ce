// QEMU's background jobs as the client sees them: listing, dismissing, and
// waiting for one to conclude.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "qmp/connection.h"

namespace tolvane::qmp {

struct JobRecord {
  std::string job_id;
  std::string job_type;
  std::string status;
  std::int64_t current_progress = 0;
  std::int64_t total_progress = 0;
  std::optional<std::string> error;  // present when the job reported one, even null

  // Appends the compact JSON form; its members keep this fixed order.
  void write_json(std::string& out) const;
};

std::string jobs_to_json(const std::vector<JobRecord>& jobs);

// "null" for a missing member or JSON null, a string's own text, else compact JSON.
std::string value_to_text(const Json* value);
// An integer within 64 bits, or a string of one; none otherwise.
std::optional<std::int64_t> value_as_i64(const Json* value);

std::expected<std::vector<JobRecord>, QmpError> query_jobs(QmpConnection& connection);
std::expected<void, QmpError> dismiss_job(QmpConnection& connection, const std::string& job_id);
// Polls until the job concludes; dismisses it when it succeeded and returns
// its JSON form. A pause between polls ends at the deadline at the latest.
std::expected<std::string, QmpError> wait_for_job(QmpConnection& connection, const std::string& job_id,
                                                  double timeout, double poll_interval);

}  // namespace tolvane::qmp
