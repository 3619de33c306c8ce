// One HTTP/1.1 exchange with a Firecracker VMM over its Unix API socket: a
// fresh connection, one request, one response, closed again. A minimal client
// for that one server: no redirects, no chunked bodies, no keep-alive, and any
// status counts as an answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/io_time.h"
#include "firecracker/error.h"

namespace tolvane::firecracker {

inline constexpr double MIN_API_TIMEOUT = 0.001;  // seconds
inline constexpr std::size_t HEADER_READ_CHUNK = 4096;
inline constexpr std::size_t MAX_HEADER_BYTES = 65536;
// The API's answers are a few KiB; a larger declared body is refused unread.
inline constexpr std::uint64_t MAX_RESPONSE_BODY_BYTES = 64 * 1024 * 1024;

struct ApiResponse {
  std::uint16_t status;
  // UTF-8 text (bad sequences replaced by U+FFFD); absent for 204 and for an
  // empty body.
  std::optional<std::string> body;
};

using tolvane::Duration;

// The API timeout: at least MIN_API_TIMEOUT (NaN, zero and negative values
// give that), rounded to the nearest nanosecond, ties to even. Panics when
// the value is 2^64 seconds or more.
Duration api_timeout(double seconds);

// Sends one request and reads its response. `timeout` bounds the connect
// and each single send and receive, not the exchange: a peer that keeps
// sending slowly can make it last longer. A signal that interrupts a wait
// asks the signal check (common/signal_check.h): the wait goes on with
// what is left of its bound, or the exchange fails with EINTR. A method that is not an HTTP token
// (letters, digits and !#$%&'*+-.^_`|~), or a path that holds a control byte
// (below 0x20, or 0x7F), is refused before any socket is made.
std::expected<ApiResponse, FirecrackerError> unix_http_request(std::string_view socket_path,
                                                               std::string_view method,
                                                               std::string_view path,
                                                               std::optional<std::string_view> body,
                                                               double timeout);

// The same with the timeout made already, and the connect bounded on its own
// by `connect_limit`, for a caller whose deadline may come sooner.
std::expected<ApiResponse, FirecrackerError> unix_http_request(std::string_view socket_path,
                                                               std::string_view method,
                                                               std::string_view path,
                                                               std::optional<std::string_view> body,
                                                               Duration limit, Duration connect_limit);

// The first Content-Length header of a response's header text (status line
// included), if any.
std::expected<std::optional<std::uint64_t>, FirecrackerError> find_content_length(
    std::string_view header_text);

}  // namespace tolvane::firecracker
