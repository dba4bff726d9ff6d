// Reading a parsed answer by JSON Pointer (RFC 6901) without exceptions: a
// missing member or a member of the wrong type is a null result, never a
// throw, whatever the server sent.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace json_pointer {

// The member the pointer names, walking objects by key and arrays by index;
// nullptr when any step is missing.
[[nodiscard]] const nlohmann::ordered_json* at(const nlohmann::ordered_json& value,
                                               std::string_view pointer);
// The string at the pointer, or nothing when it is absent or not a string.
[[nodiscard]] const std::string* string_at(const nlohmann::ordered_json& value,
                                           std::string_view pointer);
// A copy of the member at the pointer, or null when it is absent.
[[nodiscard]] nlohmann::ordered_json or_null(const nlohmann::ordered_json& value,
                                             std::string_view pointer);

}  // namespace json_pointer
