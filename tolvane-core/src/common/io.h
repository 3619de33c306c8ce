// Blocking I/O steps that several areas share. Each area turns the IoError
// into its own error type.
#pragma once

#include <string_view>

#include "common/fd.h"
#include "common/io_error.h"

namespace tolvane {

// Writes every byte with write(2). An interrupted call is repeated; a call
// that writes nothing fails with "failed to write whole buffer".
IoResult<void> write_all(int fd, std::string_view bytes);

// The same with send(2) on a socket, without SIGPIPE for a closed peer.
IoResult<void> send_all(int fd, std::string_view bytes);

// A close-on-exec stream socket connected to the Unix socket at `path`. The
// socket is made first; then a path with a NUL byte, or too long for an
// address, is refused with a message. An empty path gives an address of the
// family alone, which connect refuses. An interrupted connect fails (EINTR).
IoResult<UniqueFd> connect_unix_stream(std::string_view path);

}  // namespace tolvane
