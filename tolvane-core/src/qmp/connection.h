// One QMP connection: newline-delimited JSON over a Unix stream socket to a
// QEMU process, with its greeting, capabilities exchange and the loop that
// reads until a command's answer arrives.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "common/fd.h"
#include "qmp/canonical_json.h"
#include "qmp/error.h"
#include "qmp/json.h"
#include "qmp/time.h"

namespace tolvane::qmp {

inline constexpr Duration QMP_RETRY_INTERVAL{0, 50'000'000};
inline constexpr Duration QMP_ATTEMPT_TIMEOUT_CAP{1, 0};
inline constexpr double QMP_IMPLICIT_CONNECT_TIMEOUT = 5.0;
inline constexpr double QMP_IMPLICIT_READ_TIMEOUT = 30.0;
inline constexpr std::size_t QMP_READ_BUFFER_SIZE = 8192;
// A peer that sends more than this without a newline is not speaking QMP.
inline constexpr std::size_t QMP_MAX_LINE_LENGTH = std::size_t{64} << 20;

class QmpConnection {
 public:
  explicit QmpConnection(std::string socket_path) : socket_path_(std::move(socket_path)) {}

  const std::string& socket_path() const { return socket_path_; }
  bool connected() const { return writer_.valid(); }

  // Connects with retries until `timeout`, reads the greeting, negotiates
  // capabilities, then applies `read_timeout`. Nothing happens when connected.
  // The timeouts are kept for every later connect that a command makes.
  std::expected<void, QmpError> connect(double timeout, double read_timeout);
  // Sends one command and returns its "return" value, waiting for it, events
  // and all, at most the read timeout. When not connected it connects first,
  // with the timeouts of the last connect (the implicit ones if there was
  // none). `arguments` may be null for none.
  std::expected<Json, QmpError> execute(std::string_view command, const Json* arguments);
  // The same, the "return" value as compact JSON text, made without a tree.
  std::expected<std::string, QmpError> execute_text(std::string_view command, const Json* arguments);
  // The next message, one JSON text per line, within the read timeout.
  std::expected<CanonicalJson, QmpError> read_message();
  void disconnect();

  // A signal that interrupts a wait (connect, send, receive, the pause
  // between attempts) asks the signal check (common/signal_check.h): the
  // wait goes on with the time that remains, or the call fails with EINTR
  // and, as after any failed exchange, the connection goes.
  //
  // A connection belongs to the process that made it. In a process forked
  // from that one, connect and execute close the inherited descriptors
  // without a byte sent or read on them, then connect afresh; the maker
  // keeps talking to the peer undisturbed.

 private:
  struct Reader {
    UniqueFd fd;
    std::unique_ptr<char[]> buffer;
    std::size_t position = 0;
    std::size_t filled = 0;
  };
  struct Timeouts {
    double connect;
    double read;
  };
  struct ConnectPlan {
    Duration attempt;  // bounds each connect, send and receive until the capabilities are agreed
    Duration read_limit;
    Instant deadline;
  };

  std::expected<ConnectPlan, QmpError> plan_connect(double timeout, double read_timeout) const;
  std::expected<void, QmpError> open(const ConnectPlan& plan);
  std::expected<void, QmpError> handshake(Duration read_timeout);
  std::expected<void, QmpError> set_io_limit(Duration limit);
  std::expected<void, QmpError> send_line(std::string_view line);
  std::expected<std::string, QmpError> await_answer(std::string_view command);
  // The next message, read by `deadline` (none: each receive within the limit).
  std::expected<CanonicalJson, QmpError> read_message(const std::optional<Instant>& deadline);
  // Reads up to and including the next newline, or to the end of the stream.
  std::expected<void, QmpError> read_line(std::string& line, const std::optional<Instant>& deadline);
  // Closes a connection that another process made.
  void drop_if_inherited();
  QmpError io_error(const IoError& error) const { return QmpError::from_io(socket_path_, error); }

  std::string socket_path_;
  UniqueFd writer_;
  std::optional<Reader> reader_;
  pid_t maker_ = 0;  // the process that made the connection
  // Bounds each send and receive: the attempt's limit until the
  // capabilities are agreed, then the read timeout.
  Duration io_limit_;
  Timeouts reconnect_timeouts_{QMP_IMPLICIT_CONNECT_TIMEOUT, QMP_IMPLICIT_READ_TIMEOUT};
};

}  // namespace tolvane::qmp
