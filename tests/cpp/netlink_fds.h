// The netlink tests find a connection's socket by the number it will get.
#pragma once

#include <unistd.h>

namespace tolvane::route {

// The descriptor the next socket or file of this process gets, so long as
// nothing else opens or closes one meanwhile.
inline int next_free_fd() {
  const int probe = ::dup(0);
  ::close(probe);
  return probe;
}

}  // namespace tolvane::route
