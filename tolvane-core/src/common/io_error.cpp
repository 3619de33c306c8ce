#include "common/io_error.h"

#include <cerrno>

#include "common/os_error.h"

namespace tolvane {

IoError IoError::interrupted() { return os(EINTR); }

bool IoError::is_interrupted() const { return code_ == EINTR; }

std::string IoError::text() const { return code_ != 0 ? os_error_text(code_) : text_; }

std::unexpected<IoError> last_os_error() { return std::unexpected(IoError::os(errno)); }

std::unexpected<IoError> io_failure(std::string text) { return std::unexpected(IoError::message(std::move(text))); }

}  // namespace tolvane
