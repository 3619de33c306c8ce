// Blocking I/O steps that several areas share. Each area turns the IoError
// into its own error type.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <string_view>

#include "common/fd.h"
#include "common/io_time.h"
#include "common/io_error.h"

namespace tolvane {

// Writes every byte with write(2). An interrupted call is repeated; a call
// that writes nothing fails with "failed to write whole buffer".
IoResult<void> write_all(int fd, std::string_view bytes);

// Sends every byte on a socket, without SIGPIPE for a closed peer. Each
// send waits at most `limit` for the peer to take bytes, however often
// signals interrupt the wait (it goes on for what is left of `limit`), then
// fails with EAGAIN; a send that moves bytes starts the next one afresh.
IoResult<void> send_all(int fd, std::string_view bytes, Duration limit);

// One receive of at most `size` bytes, bounded like a send of send_all: it
// waits at most `limit` for bytes, however often signals interrupt it, then
// fails with EAGAIN. 0 is the end of the stream.
IoResult<std::size_t> receive(int fd, char* buffer, std::size_t size, Duration limit);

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
