// The disk helpers' path splitting on arbitrary paths, and the streaming zstd
// decoder on arbitrary input from a memory file, read in pieces of a size the
// input picks, against the library's own streaming loop.
#include <sys/mman.h>
#include <unistd.h>
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/fd.h"
#include "disk/paths.h"
#include "disk/zstd_decoder.h"

namespace {

constexpr std::size_t max_output = 1 << 20;  // a bound on decompression bombs

void paths(std::string_view bytes) {
  const std::size_t split = bytes.find('\x01');
  const std::string target(bytes.substr(0, split));
  const std::string suffix = split == std::string_view::npos ? ".tmp" : std::string(bytes.substr(split + 1));
  const auto parent = tolvane::disk::parent_of(target);
  if (parent && !target.starts_with(*parent)) std::abort();
  const auto temp = tolvane::disk::sibling_temp_path(target, suffix);
  if (!temp) return;
  if (!parent || !temp->ends_with(suffix)) std::abort();
  // The temporary file is in the target's directory.
  const auto temp_parent = tolvane::disk::parent_of(*temp);
  if (!temp_parent) std::abort();
  if (suffix.find('/') == std::string::npos && parent->empty() != temp_parent->empty()) std::abort();
}

// The library's own streaming loop over the whole input with output pieces
// of the same size: the output, or nothing when the input is not a complete
// sequence of frames. The same size matters: libzstd 1.5.4 checks a frame's
// declared content size when the output has room for all of it, but not in
// its buffered path when the last block is empty, so the verdict on such a
// frame depends on the output size (the zstd tool accepts it too).
std::optional<std::string> reference(std::string_view input, std::size_t piece) {
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context(ZSTD_createDCtx(), ZSTD_freeDCtx);
  std::string out;
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  std::vector<char> chunk(piece);
  std::size_t last = 1;
  while (in.pos < in.size || last != 0) {
    ZSTD_outBuffer buffer{chunk.data(), chunk.size(), 0};
    const std::size_t pos_before = in.pos;
    last = ZSTD_decompressStream(context.get(), &buffer, &in);
    if (ZSTD_isError(last)) return std::nullopt;
    out.append(chunk.data(), buffer.pos);
    if (out.size() > max_output) return out;
    if (buffer.pos == 0 && in.pos == pos_before) break;  // needs input that is not there
  }
  if (last != 0 || input.empty()) return std::nullopt;
  return out;
}

void zstd(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const std::size_t piece = 1 + data[0] % 64 * (data[0] >= 128 ? 1024 : 1);
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  tolvane::UniqueFd file(::memfd_create("zstd_fuzz", MFD_CLOEXEC));
  if (file.get() < 0 || ::write(file.get(), input.data(), input.size()) != static_cast<ssize_t>(input.size()) ||
      ::lseek(file.get(), 0, SEEK_SET) != 0) {
    std::abort();
  }
  auto decoder = tolvane::disk::ZstdDecoder::create(std::move(file));
  if (!decoder) std::abort();
  if (data[0] & 0x40) decoder->read_ahead();  // the memfd is a regular file: read on a thread
  std::string out;
  std::vector<std::byte> buffer(piece);
  bool ok = true;
  for (;;) {
    const auto got = decoder->read(buffer);
    if (!got) {
      ok = false;
      break;
    }
    if (*got == 0) break;
    if (*got > buffer.size()) std::abort();
    out.append(reinterpret_cast<const char*>(buffer.data()), *got);
    if (out.size() > max_output) return;
  }
  const auto expected = reference(input, piece);
  if (expected && expected->size() > max_output) return;
  if (ok != expected.has_value()) std::abort();
  if (ok && out != *expected) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) {
    zstd(data + 1, size - 1);
  } else {
    paths(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  }
  return 0;
}
