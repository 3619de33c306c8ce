#include "qmp/jobs.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace tolvane::qmp {
namespace {

const Json* member(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::optional<std::int64_t> text_as_i64(const std::string& text) {
  // An optional sign, then digits only: no blanks, no second sign.
  std::string_view digits = text;
  const bool plus = !digits.empty() && digits.front() == '+';
  if (plus) digits.remove_prefix(1);
  if (digits.empty() || (plus && digits.front() == '-')) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

JobRecord job_record(const Json& element) {
  const Json* error = member(element, "error");
  return JobRecord{value_to_text(member(element, "id")),
                   value_to_text(member(element, "type")),
                   value_to_text(member(element, "status")),
                   value_as_i64(member(element, "current-progress")).value_or(0),
                   value_as_i64(member(element, "total-progress")).value_or(0),
                   error == nullptr ? std::nullopt : std::optional(value_to_text(error))};
}

}  // namespace

void JobRecord::write_json(std::string& out) const {
  out += "{\"job_id\":";
  append_json_text(out, Json(job_id));
  out += ",\"job_type\":";
  append_json_text(out, Json(job_type));
  out += ",\"status\":";
  append_json_text(out, Json(status));
  out += ",\"current_progress\":";
  out += std::to_string(current_progress);
  out += ",\"total_progress\":";
  out += std::to_string(total_progress);
  out += ",\"error\":";
  if (error) {
    append_json_text(out, Json(*error));
  } else {
    out += "null";
  }
  out += '}';
}

std::string jobs_to_json(const std::vector<JobRecord>& jobs) {
  std::string out = "[";
  for (const JobRecord& job : jobs) {
    if (out.size() > 1) out += ',';
    job.write_json(out);
  }
  out += ']';
  return out;
}

std::string value_to_text(const Json* value) {
  if (value == nullptr || value->is_null()) return "null";
  if (value->is_string()) return value->get<std::string>();
  return to_json_text(*value);
}

std::optional<std::int64_t> value_as_i64(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto number = value->get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_string()) return text_as_i64(value->get_ref<const std::string&>());
  return std::nullopt;
}

std::expected<std::vector<JobRecord>, QmpError> query_jobs(QmpConnection& connection) {
  auto result = connection.execute("query-jobs", nullptr);
  if (!result) return std::unexpected(std::move(result.error()));
  if (!result->is_array()) return std::unexpected(QmpError::UnexpectedJobsResponse{std::move(*result)});
  std::vector<JobRecord> jobs;
  jobs.reserve(result->size());
  for (const Json& element : *result) {
    if (!element.is_object()) return std::unexpected(QmpError::UnexpectedJobsResponse{std::move(*result)});
    jobs.push_back(job_record(element));
  }
  return jobs;
}

std::expected<void, QmpError> dismiss_job(QmpConnection& connection, const std::string& job_id) {
  const Json arguments = {{"id", job_id}};
  auto result = connection.execute("job-dismiss", &arguments);
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

std::expected<std::string, QmpError> wait_for_job(QmpConnection& connection, const std::string& job_id,
                                                  double timeout, double poll_interval) {
  const std::string socket_path = connection.socket_path();
  auto limit = timeout_duration(socket_path, timeout);
  if (!limit) return std::unexpected(std::move(limit.error()));
  auto deadline = timeout_deadline(socket_path, *limit, timeout);
  if (!deadline) return std::unexpected(std::move(deadline.error()));
  auto pause = timeout_duration(socket_path, poll_interval);
  if (!pause) return std::unexpected(std::move(pause.error()));

  std::optional<JobRecord> last;
  for (;;) {
    if (Instant::now() >= *deadline) {
      return std::unexpected(QmpError::JobTimeout{
          socket_path, job_id, last ? std::optional(last->status) : std::nullopt});
    }
    auto jobs = query_jobs(connection);
    if (!jobs) return std::unexpected(std::move(jobs.error()));
    for (JobRecord& job : *jobs) {
      if (job.job_id != job_id) continue;
      last = std::move(job);
      break;
    }
    if (last && last->status == "concluded") {
      if (last->error) {
        return std::unexpected(
            QmpError::JobFailed{socket_path, last->job_id, last->job_type, last->status, *last->error});
      }
      // The job is done either way; a refused dismissal changes nothing for the caller.
      (void)dismiss_job(connection, job_id);
      std::string out;
      last->write_json(out);
      return out;
    }
    // Never past the deadline: the caller's lock is held meanwhile.
    const Duration rest = std::min(*pause, Instant::now().until(*deadline));
    if (rest.is_zero()) continue;
    if (auto paused = pause_for(rest); !paused) return std::unexpected(QmpError::from_io(socket_path, paused.error()));
  }
}

}  // namespace tolvane::qmp
