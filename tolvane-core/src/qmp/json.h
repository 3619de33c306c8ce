// JSON values for the QMP client: nlohmann's value type (its objects keep
// their keys in byte order) with a reader of our own, because the texts of
// parse errors reach callers and must stay exactly as they are.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tolvane::qmp {

using Json = nlohmann::json;

// Parses exactly one JSON text; whitespace may surround it. The error is
// "{description} at line {line} column {column}".
std::expected<Json, std::string> parse_json(std::string_view text);

// Compact JSON: no whitespace, object keys in byte order.
std::string to_json_text(const Json& value);
void append_json_text(std::string& out, const Json& value);

}  // namespace tolvane::qmp
