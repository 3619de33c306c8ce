// Python bodies of the disk image helpers. Both run without the interpreter
// lock from the first file operation to the result.
#include "disk/copy.h"
#include "disk/decompress.h"
#include "registry.h"

namespace ffi {
namespace {

PyResult<PyRef> raise_io_error(const tolvane::IoError& error) { return fail(PyExc_OSError, error.text()); }

PyResult<PyRef> clone_or_sparse_copy_body(PyObject*, const Args<std::string, std::string>& args) {
  auto parsed = args.convert();
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const auto& [source, target] = *parsed;
  const auto method = allow_threads([&] { return tolvane::disk::clone_or_sparse_copy(source, target); });
  if (!method) return raise_io_error(method.error());
  return make_str(tolvane::disk::method_name(*method));
}

PyResult<PyRef> decompress_zstd_sparse_body(PyObject*,
                                            const Args<std::string, std::string, std::optional<std::uint64_t>>& args) {
  auto parsed = args.convert();
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const auto& [source, target, chunk_size] = *parsed;
  const auto done = allow_threads([&] {
    return tolvane::disk::decompress_zstd_sparse(source, target,
                                                 chunk_size.value_or(tolvane::disk::default_chunk_size));
  });
  if (!done) return raise_io_error(done.error());
  return make_str("sparse");
}

const BodyRegistration clone_registration{"clone_or_sparse_copy", &clone_or_sparse_copy_body};
const BodyRegistration decompress_registration{"decompress_zstd_sparse", &decompress_zstd_sparse_body};

}  // namespace
}  // namespace ffi
