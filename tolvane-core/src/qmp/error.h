// The one error of the QMP client. Each failure carries owned copies of what
// it reports and becomes, at the Python boundary, a RuntimeError whose text is
// compact JSON of {"context": {...}, "message": "..."}.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "common/io_error.h"
#include "qmp/json.h"

namespace tolvane::qmp {

class QmpError {
 public:
  struct ConnectTimeout {
    std::string socket_path;
  };
  struct InvalidGreeting {
    std::string socket_path;
    Json greeting;
  };
  struct NotConnected {
    std::string socket_path;
  };
  struct SocketClosed {
    std::string socket_path;
  };
  struct CommandFailed {
    std::string socket_path;
    std::string command;
    std::optional<std::string> error_class;
    std::optional<std::string> desc;
  };
  struct UnexpectedJobsResponse {
    Json result;
  };
  struct JobFailed {
    std::string socket_path;
    std::string job_id;
    std::string job_type;
    std::string status;
    std::string error;
  };
  struct JobTimeout {
    std::string socket_path;
    std::string job_id;
    std::optional<std::string> last_status;
  };
  struct Protocol {
    std::string socket_path;
    std::string message;
  };
  struct Io {
    std::string socket_path;
    std::string message;
  };
  struct Internal {
    std::string message;
  };

  using Kind = std::variant<ConnectTimeout, InvalidGreeting, NotConnected, SocketClosed, CommandFailed,
                            UnexpectedJobsResponse, JobFailed, JobTimeout, Protocol, Io, Internal>;

  template <class K>
  QmpError(K kind) : kind_(std::move(kind)) {}

  static QmpError from_io(const std::string& socket_path, const IoError& error) {
    return Io{socket_path, error.text()};
  }

  const Kind& kind() const { return kind_; }
  template <class K>
  bool is() const {
    return std::holds_alternative<K>(kind_);
  }

  // The display text.
  std::string message() const;
  Json context() const;
  // {"context":...,"message":...}, compact, keys in byte order.
  std::string to_json_text() const;

 private:
  Kind kind_;
};

}  // namespace tolvane::qmp
