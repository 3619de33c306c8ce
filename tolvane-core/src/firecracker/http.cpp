#include "firecracker/http.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "common/fd.h"
#include "common/io.h"
#include "common/panic.h"
#include "common/utf8.h"
#include "firecracker/text.h"

namespace tolvane::firecracker {
namespace {

using Result = std::expected<void, FirecrackerError>;

constexpr std::string_view header_terminator = "\r\n\r\n";
// Most bytes one receive asks for while completing a body; the buffer grows
// with what arrives, never from the declared length alone.
constexpr std::size_t body_read_chunk = 65536;

// An HTTP token character: what a method may be made of.
bool is_token_char(char c) {
  constexpr std::string_view marks = "!#$%&'*+-.^_`|~";
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         marks.find(c) != std::string_view::npos;
}

bool is_control_byte(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

// The method and path go into the request line as they are, so a line break
// in either would end it early and let the rest pass for a request of its own,
// and other white space or control bytes would make a line that servers read
// each their own way.
Result check_request_line(std::string_view method, std::string_view path) {
  if (method.empty() || !std::ranges::all_of(method, is_token_char)) {
    return io_failure(fmt::format(
        "invalid HTTP method {:?}: it must be one word of letters, digits and !#$%&'*+-.^_`|~", method));
  }
  if (std::ranges::any_of(path, is_control_byte)) {
    return io_failure(fmt::format(
        "invalid HTTP path {:?}: it must not contain control characters (bytes below 0x20, or 0x7F)", path));
  }
  return {};
}

std::string build_request(std::string_view method, std::string_view path, std::string_view body) {
  std::string request = fmt::format(
      "{} {} HTTP/1.1\r\n"
      "Host: localhost\r\n"
      "Accept: application/json\r\n"
      "Content-Type: application/json\r\n"
      "Content-Length: {}\r\n"
      "Connection: close\r\n"
      "\r\n",
      method, path, body.size());
  request.append(body);
  return request;
}

struct Head {
  std::string buffer;          // everything received so far
  std::size_t terminator_at;  // offset of the header terminator in it
};

// Receives until the header terminator shows up; each receive waits at
// most `limit`.
std::expected<Head, FirecrackerError> read_head(int fd, Duration limit) {
  std::string buffer;
  char chunk[HEADER_READ_CHUNK];
  while (true) {
    if (buffer.size() >= header_terminator.size()) {
      const std::size_t found = buffer.find(header_terminator);
      if (found != std::string::npos) return Head{std::move(buffer), found};
    }
    const auto received = receive(fd, chunk, sizeof chunk, limit);
    if (!received) return std::unexpected(received.error());
    if (*received == 0) return std::unexpected(FirecrackerError::protocol("malformed HTTP response"));
    buffer.append(chunk, *received);
    // Tested before the next search: a receive that brings the terminator but
    // passes the limit still fails.
    if (buffer.size() > MAX_HEADER_BYTES) {
      return std::unexpected(FirecrackerError::protocol("HTTP response headers are too large"));
    }
  }
}

std::expected<std::uint16_t, FirecrackerError> parse_status(std::string_view header_text) {
  const auto lines = split_lines(header_text);
  if (lines.empty()) return std::unexpected(FirecrackerError::protocol("missing HTTP status"));
  // The protocol word is not examined.
  const auto words = split_whitespace(lines.front());
  if (words.size() < 2) return std::unexpected(FirecrackerError::protocol("missing HTTP status code"));
  const auto code = parse_decimal(words[1], std::numeric_limits<std::uint16_t>::max());
  if (!code) {
    return std::unexpected(FirecrackerError::protocol(fmt::format("invalid HTTP status: {}", code.error())));
  }
  return static_cast<std::uint16_t>(*code);
}

// Receives until `body` holds `length` bytes, growing it as bytes arrive;
// each receive waits at most `limit`.
Result complete_body(int fd, std::string& body, std::uint64_t length, Duration limit) {
  while (body.size() < length) {
    const std::size_t old_size = body.size();
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length - old_size, body_read_chunk));
    body.resize(old_size + want);
    const auto received = receive(fd, body.data() + old_size, want, limit);
    body.resize(old_size + received.value_or(0));
    if (!received) return std::unexpected(received.error());
    if (*received == 0) return io_failure("failed to fill whole buffer");
  }
  return {};
}

std::expected<std::string, FirecrackerError> read_body(int fd, const Head& head, std::string_view header_text,
                                                      Duration limit) {
  const auto declared = find_content_length(header_text);
  if (!declared) return std::unexpected(declared.error());
  const std::size_t body_start = head.terminator_at + header_terminator.size();
  // Without a declared length the body is what came with the headers.
  if (!declared->has_value()) return head.buffer.substr(body_start);
  const std::uint64_t length = **declared;
  if (length > MAX_RESPONSE_BODY_BYTES) {
    return std::unexpected(FirecrackerError::protocol(
        fmt::format("HTTP response Content-Length {} exceeds the limit of {} bytes", length,
                    MAX_RESPONSE_BODY_BYTES)));
  }
  std::string body = head.buffer.substr(body_start, static_cast<std::size_t>(length));
  if (auto done = complete_body(fd, body, length, limit); !done) return std::unexpected(done.error());
  return body;
}

std::expected<ApiResponse, FirecrackerError> exchange(int fd, std::string_view method, std::string_view path,
                                                      std::string_view body, Duration limit) {
  if (auto sent = send_all(fd, build_request(method, path, body), limit); !sent) {
    return std::unexpected(std::move(sent.error()));
  }
  auto head = read_head(fd, limit);
  if (!head) return std::unexpected(head.error());
  const std::string header_text = utf8_lossy(head->buffer.substr(0, head->terminator_at));
  const auto status = parse_status(header_text);
  if (!status) return std::unexpected(status.error());
  auto received = read_body(fd, *head, header_text, limit);
  if (!received) return std::unexpected(received.error());
  ApiResponse response{*status, std::nullopt};
  // A 204's declared body is still read in full first, then dropped.
  if (*status != 204 && !received->empty()) response.body = utf8_lossy(std::move(*received));
  return response;
}

}  // namespace

Duration api_timeout(double seconds) {
  // NaN fails every comparison, so it takes the floor too.
  const double floored = seconds > MIN_API_TIMEOUT ? seconds : MIN_API_TIMEOUT;
  const auto duration = floored < 18446744073709551616.0 ? seconds_to_duration(floored) : std::nullopt;
  if (!duration) panic("cannot convert float seconds to Duration: value is either too big or NaN");
  return *duration;
}

std::expected<ApiResponse, FirecrackerError> unix_http_request(std::string_view socket_path,
                                                               std::string_view method,
                                                               std::string_view path,
                                                               std::optional<std::string_view> body,
                                                               double timeout) {
  const Duration limit = api_timeout(timeout);
  return unix_http_request(socket_path, method, path, body, limit, limit);
}

std::expected<ApiResponse, FirecrackerError> unix_http_request(std::string_view socket_path,
                                                               std::string_view method,
                                                               std::string_view path,
                                                               std::optional<std::string_view> body,
                                                               Duration limit, Duration connect_limit) {
  if (auto valid = check_request_line(method, path); !valid) return std::unexpected(std::move(valid.error()));
  auto fd = connect_unix_stream(socket_path, connect_limit);
  if (!fd) return std::unexpected(std::move(fd.error()));
  // The socket closes when `fd` goes, on every path.
  return exchange(fd->get(), method, path, body.value_or(std::string_view{}), limit);
}

std::expected<std::optional<std::uint64_t>, FirecrackerError> find_content_length(std::string_view header_text) {
  auto lines = split_lines(header_text);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = lines[i].substr(0, colon);
    constexpr std::string_view wanted = "content-length";
    const bool matches = name.size() == wanted.size() &&
                         std::equal(name.begin(), name.end(), wanted.begin(), [](char a, char b) {
                           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
                         });
    if (!matches) continue;
    // The first match decides, valid or not.
    const auto length = parse_decimal(trim_whitespace(lines[i].substr(colon + 1)),
                                      std::numeric_limits<std::uint64_t>::max());
    if (!length) {
      return std::unexpected(FirecrackerError::protocol(fmt::format("invalid Content-Length: {}", length.error())));
    }
    return *length;
  }
  return std::nullopt;
}

}  // namespace tolvane::firecracker
