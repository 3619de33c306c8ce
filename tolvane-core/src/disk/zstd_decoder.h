// A streaming zstd decoder over a file descriptor: frames that follow each
// other in the input come out as one stream, and the input may end only
// right after a complete frame.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include <zstd.h>

#include "common/fd.h"
#include "common/io_error.h"
#include "disk/read_ahead.h"

namespace tolvane::disk {

class ZstdDecoder {
 public:
  // Sets up a context with the library's defaults and no dictionary.
  // Panics when the library cannot make a context at all.
  static IoResult<ZstdDecoder> create(UniqueFd source);

  // Fills the start of `out` and returns how many bytes it placed there;
  // 0 at the regular end of the input.
  IoResult<std::size_t> read(std::span<std::byte> out);

  // The descriptor the input is read from.
  int source_fd() const { return source_.get(); }

  // From now on a regular file is read on a thread of its own, ahead of
  // the decoding; any other input stays read by the caller of read().
  void read_ahead() { ahead_ = ReadAhead::start(source_.get()); }

 private:
  struct FreeContext {
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
  };
  enum class Phase { reading, past_end, finished };

  ZstdDecoder(UniqueFd source, std::unique_ptr<ZSTD_DCtx, FreeContext> context);

  // The unread input, refilled by one read(2) once it is used up.
  IoResult<ZSTD_inBuffer> next_input();
  IoResult<std::span<const std::byte>> refill();
  IoResult<std::size_t> decode(std::span<std::byte> out);

  UniqueFd source_;
  std::unique_ptr<ZSTD_DCtx, FreeContext> context_;
  std::vector<std::byte> buffer_;
  std::span<const std::byte> input_;
  std::size_t input_pos_ = 0;
  Phase phase_ = Phase::reading;
  bool frame_finished_ = false;
  // Stopped before the descriptor it reads is closed.
  std::unique_ptr<ReadAhead> ahead_;
};

}  // namespace tolvane::disk
