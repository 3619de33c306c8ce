// Names as error texts show them: a name may hold any byte, and a raw NUL or
// control byte in an exception's text hides what the name really was.
#pragma once

#include <string>
#include <string_view>

namespace tolvane::error {

// The bytes with every one outside printable ASCII, and the backslash,
// written as \xNN: "t\0x" reads t\x00x.
std::string escaped(std::string_view bytes);

}  // namespace tolvane::error
