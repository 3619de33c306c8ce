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
// send waits at most `limit` for the peer to take bytes, then fails with
// EAGAIN; a send that moves bytes starts the next one afresh. A signal that
// interrupts the wait asks the signal check (common/signal_check.h): the
// wait goes on for what is left of `limit`, or the send fails with EINTR.
IoResult<void> send_all(int fd, std::string_view bytes, Duration limit);

// One receive of at most `size` bytes, bounded like a send of send_all: it
// waits at most `limit` for bytes, then fails with EAGAIN; signals as for
// send_all. 0 is the end of the stream.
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
// fail with EAGAIN then. Signals as for send_all. The socket's send timeout
// is left at what remained of `limit`.
IoResult<UniqueFd> connect_unix_stream(std::string_view path, Duration limit);

}  // namespace tolvane
