#include "disk/zstd_decoder.h"

#include <unistd.h>

#include "common/panic.h"

namespace tolvane::disk {
namespace {

std::unexpected<IoError> zstd_failure(std::size_t code) { return io_failure(ZSTD_getErrorName(code)); }

}  // namespace

ZstdDecoder::ZstdDecoder(UniqueFd source, std::unique_ptr<ZSTD_DCtx, FreeContext> context)
    : source_(std::move(source)), context_(std::move(context)), buffer_(ZSTD_DStreamInSize()) {}

IoResult<ZstdDecoder> ZstdDecoder::create(UniqueFd source) {
  std::unique_ptr<ZSTD_DCtx, FreeContext> context(ZSTD_createDCtx());
  if (!context) panic("zstd returned null pointer when creating new context");
  if (const std::size_t code = ZSTD_initDStream(context.get()); ZSTD_isError(code)) return zstd_failure(code);
  if (const std::size_t code = ZSTD_DCtx_loadDictionary(context.get(), nullptr, 0); ZSTD_isError(code)) {
    return zstd_failure(code);
  }
  return ZstdDecoder(std::move(source), std::move(context));
}

IoResult<std::span<const std::byte>> ZstdDecoder::refill() {
  if (ahead_) return ahead_->next();
  // An interrupted read is not repeated: it fails the call like any other.
  const ssize_t got = ::read(source_.get(), buffer_.data(), buffer_.size());
  if (got < 0) return last_os_error();
  return std::span<const std::byte>(buffer_).first(static_cast<std::size_t>(got));
}

IoResult<ZSTD_inBuffer> ZstdDecoder::next_input() {
  if (input_pos_ == input_.size()) {
    auto got = refill();
    if (!got) return std::unexpected(got.error());
    input_ = *got;
    input_pos_ = 0;
  }
  return ZSTD_inBuffer{input_.data(), input_.size(), input_pos_};
}

IoResult<std::size_t> ZstdDecoder::decode(std::span<std::byte> out) {
  // The first pass hands the library no input, so that output it still
  // holds from the last call comes out before anything more is read.
  bool first_pass = true;
  for (;;) {
    ZSTD_inBuffer input{nullptr, 0, 0};
    if (!first_pass) {
      auto next = next_input();
      if (!next) return std::unexpected(next.error());
      if (next->size == 0) {
        phase_ = Phase::past_end;
        return 0;
      }
      input = *next;
    }
    first_pass = false;
    if (frame_finished_ && input.pos < input.size) {
      ZSTD_DCtx_reset(context_.get(), ZSTD_reset_session_only);
      frame_finished_ = false;
    }
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    const std::size_t result = ZSTD_decompressStream(context_.get(), &output, &input);
    if (ZSTD_isError(result)) return zstd_failure(result);
    if (result == 0) frame_finished_ = true;
    if (input.src != nullptr) input_pos_ = input.pos;
    if (output.pos > 0) return output.pos;
  }
}

IoResult<std::size_t> ZstdDecoder::read(std::span<std::byte> out) {
  if (phase_ == Phase::reading) {
    auto placed = decode(out);
    if (!placed || phase_ == Phase::reading) return placed;
  }
  if (phase_ == Phase::past_end) {
    if (!frame_finished_) return io_failure("incomplete frame");
    phase_ = Phase::finished;
  }
  return 0;
}

}  // namespace tolvane::disk
