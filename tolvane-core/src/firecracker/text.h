// The small text rules the API exchange reads headers with. All take valid
// UTF-8 (the header text is decoded lossily first).
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

namespace tolvane::firecracker {

// Pieces between LF bytes; a CR right before an LF goes with it; a last piece
// without LF counts; an empty text has no line.
std::vector<std::string_view> split_lines(std::string_view text);

// Words between runs of Unicode White_Space; no empty words.
std::vector<std::string_view> split_whitespace(std::string_view text);

// The text without Unicode White_Space at either end.
std::string_view trim_whitespace(std::string_view text);

// An unsigned decimal: an optional "+", then ASCII digits, leading zeros
// allowed. The error is the message a caller is shown, e.g.
// "invalid digit found in string".
std::expected<std::uint64_t, std::string_view> parse_decimal(std::string_view text, std::uint64_t max);

}  // namespace tolvane::firecracker
