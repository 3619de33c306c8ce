#pragma once

#include <string>

namespace tolvane {

// The bytes as valid UTF-8: each maximal ill-formed subsequence becomes one
// U+FFFD, the practice Unicode recommends and most decoders follow. Valid
// input is returned as it came, without a copy.
std::string utf8_lossy(std::string bytes);

}  // namespace tolvane
