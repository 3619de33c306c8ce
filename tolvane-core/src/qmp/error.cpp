#include "qmp/error.h"

#include <fmt/format.h>

namespace tolvane::qmp {
namespace {

Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace

std::string QmpError::message() const {
  return std::visit(
      Overloaded{
          [](const ConnectTimeout&) -> std::string { return "Timed out waiting for QMP socket"; },
          [](const InvalidGreeting&) -> std::string { return "Invalid QMP greeting"; },
          [](const NotConnected&) -> std::string { return "QMP client is not connected"; },
          [](const SocketClosed&) -> std::string { return "QMP socket closed unexpectedly"; },
          [](const CommandFailed& e) { return fmt::format("QMP command '{}' failed", e.command); },
          [](const UnexpectedJobsResponse&) -> std::string { return "Unexpected QMP query-jobs response"; },
          [](const JobFailed&) -> std::string { return "QMP job failed"; },
          [](const JobTimeout&) -> std::string { return "Timed out waiting for QMP job"; },
          [](const Protocol& e) { return e.message; },
          [](const Io& e) { return e.message; },
          [](const Internal& e) { return e.message; },
      },
      kind_);
}

Json QmpError::context() const {
  auto path_only = [](const std::string& path) { return Json{{"socket_path", path}}; };
  return std::visit(
      Overloaded{
          [&](const ConnectTimeout& e) { return path_only(e.socket_path); },
          [&](const InvalidGreeting& e) {
            return Json{{"greeting", e.greeting}, {"socket_path", e.socket_path}};
          },
          [&](const NotConnected& e) { return path_only(e.socket_path); },
          [&](const SocketClosed& e) { return path_only(e.socket_path); },
          [&](const CommandFailed& e) {
            return Json{{"class", optional_text(e.error_class)},
                        {"command", e.command},
                        {"desc", optional_text(e.desc)},
                        {"socket_path", e.socket_path}};
          },
          [&](const UnexpectedJobsResponse& e) { return Json{{"result", e.result}}; },
          [&](const JobFailed& e) {
            return Json{{"error", e.error},
                        {"job_id", e.job_id},
                        {"job_type", e.job_type},
                        {"socket_path", e.socket_path},
                        {"status", e.status}};
          },
          [&](const JobTimeout& e) {
            return Json{{"job_id", e.job_id},
                        {"last_status", optional_text(e.last_status)},
                        {"socket_path", e.socket_path}};
          },
          [&](const Protocol& e) { return path_only(e.socket_path); },
          [&](const Io& e) { return path_only(e.socket_path); },
          [&](const Internal&) { return Json::object(); },
      },
      kind_);
}

std::string QmpError::to_json_text() const {
  return qmp::to_json_text(Json{{"context", context()}, {"message", message()}});
}

}  // namespace tolvane::qmp
