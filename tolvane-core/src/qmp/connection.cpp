#include "qmp/connection.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/io.h"
#include "common/utf8.h"

namespace tolvane::qmp {
namespace {

// One connection attempt, its connect waiting at most `limit`; none when the
// path cannot be an address, the connect is refused, or the peer does not
// accept in time. Only an interruption that the signal check ended is an
// error.
IoResult<UniqueFd> connect_once(const std::string& path, Duration limit) {
  auto connected = connect_unix_stream(path, limit);
  if (!connected && connected.error().is_interrupted()) return connected;
  return connected ? std::move(*connected) : UniqueFd();
}

std::string command_line(std::string_view command, const Json* arguments) {
  // Keys in byte order: "arguments" comes before "execute".
  std::string line = "{";
  if (arguments != nullptr) {
    line += "\"arguments\":";
    append_json_text(line, *arguments);
    line += ',';
  }
  line += "\"execute\":";
  append_json_text(line, Json(std::string(command)));
  line += "}\n";
  return line;
}

std::optional<std::string> string_member(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

std::expected<void, QmpError> QmpConnection::connect(double timeout, double read_timeout) {
  drop_if_inherited();
  if (connected()) return {};
  auto plan = plan_connect(timeout, read_timeout);
  if (!plan) return std::unexpected(std::move(plan.error()));
  // Only timeouts that make a plan are kept for the reconnects to come.
  reconnect_timeouts_ = {timeout, read_timeout};
  return open(*plan);
}

std::expected<QmpConnection::ConnectPlan, QmpError> QmpConnection::plan_connect(double timeout,
                                                                                double read_timeout) const {
  auto total = timeout_duration(socket_path_, timeout);
  if (!total) return std::unexpected(std::move(total.error()));
  auto read_limit = timeout_duration(socket_path_, read_timeout);
  if (!read_limit) return std::unexpected(std::move(read_limit.error()));
  auto deadline = timeout_deadline(socket_path_, *total, timeout);
  if (!deadline) return std::unexpected(std::move(deadline.error()));
  return ConnectPlan{std::min(*total, QMP_ATTEMPT_TIMEOUT_CAP), *read_limit, *deadline};
}

std::expected<void, QmpError> QmpConnection::open(const ConnectPlan& plan) {
  const Duration attempt = plan.attempt;
  UniqueFd socket_fd;
  for (;;) {
    // A peer that does not accept (its backlog full) costs a failed attempt
    // of at most the attempt timeout, and never more than the time left.
    auto attempted = connect_once(socket_path_, std::min(attempt, Instant::now().until(plan.deadline)));
    if (!attempted) return std::unexpected(io_error(attempted.error()));
    socket_fd = std::move(*attempted);
    if (socket_fd) break;
    if (Instant::now() >= plan.deadline) return std::unexpected(QmpError::ConnectTimeout{socket_path_});
    if (auto paused = pause_for(QMP_RETRY_INTERVAL); !paused) return std::unexpected(io_error(paused.error()));
  }
  // Until the capabilities are agreed, no single send or receive may take
  // longer than one attempt.
  if (auto set = set_io_limit(attempt); !set) return set;
  UniqueFd duplicate(::fcntl(socket_fd.get(), F_DUPFD_CLOEXEC, 3));
  if (!duplicate) return std::unexpected(io_error(IoError::os(errno)));

  reader_.emplace(Reader{std::move(duplicate), std::make_unique<char[]>(QMP_READ_BUFFER_SIZE)});
  writer_ = std::move(socket_fd);
  maker_ = ::getpid();
  if (auto shaken = handshake(plan.read_limit); !shaken) {
    disconnect();
    return std::unexpected(std::move(shaken.error()));
  }
  return {};
}

std::expected<void, QmpError> QmpConnection::handshake(Duration read_timeout) {
  auto greeting = read_message();
  if (!greeting) return std::unexpected(std::move(greeting.error()));
  if (!greeting->is_object() || !greeting->member("QMP")) {
    return std::unexpected(QmpError::InvalidGreeting{socket_path_, greeting->tree()});
  }
  if (auto agreed = execute("qmp_capabilities", nullptr); !agreed) return std::unexpected(std::move(agreed.error()));
  return set_io_limit(read_timeout);
}

// Each send and receive bounds its own wait by this limit (the socket's
// timeouts play no part). A zero limit is refused, in the words callers know.
std::expected<void, QmpError> QmpConnection::set_io_limit(Duration limit) {
  if (limit.is_zero()) return std::unexpected(io_error(IoError::message("cannot set a 0 duration timeout")));
  io_limit_ = limit;
  return {};
}

std::expected<Json, QmpError> QmpConnection::execute(std::string_view command, const Json* arguments) {
  auto text = execute_text(command, arguments);
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_json(*text).value_or(Json());  // compact text always reads back
}

std::expected<std::string, QmpError> QmpConnection::execute_text(std::string_view command, const Json* arguments) {
  drop_if_inherited();
  if (!connected()) {
    auto made = connect(reconnect_timeouts_.connect, reconnect_timeouts_.read);
    if (!made) return std::unexpected(std::move(made.error()));
  }
  const std::string line = command_line(command, arguments);
  if (!connected()) return std::unexpected(QmpError::NotConnected{socket_path_});
  auto sent = send_line(line);
  auto answer = sent ? await_answer(command) : std::unexpected(std::move(sent.error()));
  // After a failed send, a timeout, or a line we could not read, the stream
  // may still carry this command's answer; a later command must never take
  // it for its own, so the connection goes and the next command starts anew.
  if (!answer && (answer.error().is<QmpError::Io>() || answer.error().is<QmpError::Protocol>())) disconnect();
  return answer;
}

std::expected<void, QmpError> QmpConnection::send_line(std::string_view line) {
  if (auto sent = send_all(writer_.get(), line, io_limit_); !sent) return std::unexpected(io_error(sent.error()));
  return {};
}

// The read timeout bounds the whole wait, so a stream of events (a guest
// that resets in a loop) cannot keep a command waiting for ever.
std::expected<std::string, QmpError> QmpConnection::await_answer(std::string_view command) {
  const std::optional<Instant> deadline = deadline_after(io_limit_);
  for (;;) {
    auto message = read_message(deadline);
    if (!message) return std::unexpected(std::move(message.error()));
    if (!message->is_object() || message->text() == "{}" || message->member("event")) continue;
    if (const auto error = message->member("error"); error && error->front() == '{') {
      const Json details = parse_json(*error).value_or(Json());
      return std::unexpected(QmpError::CommandFailed{socket_path_, std::string(command),
                                                     string_member(details, "class"), string_member(details, "desc")});
    }
    if (auto result = message->take_member("return")) return std::move(*result);
  }
}

std::expected<CanonicalJson, QmpError> QmpConnection::read_message() {
  return read_message(deadline_after(io_limit_));
}

std::expected<CanonicalJson, QmpError> QmpConnection::read_message(const std::optional<Instant>& deadline) {
  if (!reader_) return std::unexpected(QmpError::NotConnected{socket_path_});
  std::string line;
  if (auto read = read_line(line, deadline); !read) return std::unexpected(std::move(read.error()));
  if (!is_valid_utf8(line)) return std::unexpected(io_error(IoError::message("stream did not contain valid UTF-8")));
  if (line.empty()) return std::unexpected(QmpError::SocketClosed{socket_path_});
  auto value = CanonicalJson::parse(line);
  if (!value) return std::unexpected(QmpError::Protocol{socket_path_, std::move(value.error())});
  return std::move(*value);
}

std::expected<void, QmpError> QmpConnection::read_line(std::string& line, const std::optional<Instant>& deadline) {
  Reader& reader = *reader_;
  for (;;) {
    if (reader.position == reader.filled) {
      // Bytes that are there already are taken even once the deadline passed.
      const Duration limit = deadline ? Instant::now().until(*deadline) : io_limit_;
      const auto received = receive(reader.fd.get(), reader.buffer.get(), QMP_READ_BUFFER_SIZE, limit);
      if (!received) return std::unexpected(io_error(received.error()));
      if (*received == 0) return {};
      reader.position = 0;
      reader.filled = *received;
    }
    const char* start = reader.buffer.get() + reader.position;
    const std::size_t available = reader.filled - reader.position;
    const auto* newline = static_cast<const char*>(std::memchr(start, '\n', available));
    const std::size_t taken = newline != nullptr ? static_cast<std::size_t>(newline - start) + 1 : available;
    const std::size_t content = line.size() + taken - (newline != nullptr ? 1 : 0);
    reader.position += taken;
    if (content > QMP_MAX_LINE_LENGTH) {
      return std::unexpected(QmpError::Protocol{
          socket_path_, fmt::format("QMP message longer than {} bytes without a newline", QMP_MAX_LINE_LENGTH)});
    }
    line.append(start, taken);
    if (newline != nullptr) return {};
  }
}

void QmpConnection::disconnect() {
  reader_.reset();
  writer_.reset();
}

void QmpConnection::drop_if_inherited() {
  if (connected() && maker_ != ::getpid()) disconnect();
}

}  // namespace tolvane::qmp
