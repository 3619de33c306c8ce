// Blocking I/O steps that several areas share. Each area turns the IoError
// into its own error type.
#pragma once

#include <sys/time.h>

#include <string_view>

#include "common/fd.h"
#include "common/io_time.h"
#include "common/io_error.h"

namespace tolvane {

// Writes every byte with write(2). An interrupted call is repeated; a call
// that writes nothing fails with "failed to write whole buffer".
IoResult<void> write_all(int fd, std::string_view bytes);

// The same with send(2) on a socket, without SIGPIPE for a closed peer.
IoResult<void> send_all(int fd, std::string_view bytes);

// A socket timeout for `span`: the seconds clamped to what time_t holds, the
// nanoseconds cut to microseconds. Never the zero timeval, which would mean
// no timeout at all: a span under one microsecond becomes one.
timeval socket_timeval(Duration span);

// Sets SO_RCVTIMEO or SO_SNDTIMEO.
IoResult<void> set_socket_timeout(int fd, int option, const timeval& limit);

// A close-on-exec stream socket connected to the Unix socket at `path`. The
// socket is made first; then a path with a NUL byte, or too long for an
// address, is refused with a message. An empty path gives an address of the
// family alone, which connect refuses. The connect waits at most `limit`: a
// listener whose backlog is full (a peer that does not accept) makes it
// fail with EAGAIN then. The send timeout stays set to `limit`. An
// interrupted connect fails (EINTR).
IoResult<UniqueFd> connect_unix_stream(std::string_view path, const timeval& limit);

}  // namespace tolvane
