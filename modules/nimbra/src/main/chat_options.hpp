// What chat asks of the answer beyond the prompt: web search, a JSON
// answer (a schema or any object), and the token counts shown after it.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "args.hpp"
#include "command_error.hpp"

namespace nimbra {

// The largest schema file --schema @FILE reads (1 × 1024 × 1024 bytes).
inline constexpr std::size_t SCHEMA_CAP = 1048576;

// The "response_format" of --schema or --json-object, nothing when neither
// is given. --schema takes a JSON Schema text, or @FILE for a file's; it
// must be a JSON object. Usage errors: both given, "--schema is not JSON:
// …", "--schema needs a JSON object, got {type}" (a file's errors name it:
// "--schema @{path} …"). Runtime errors: "cannot read {path}: {reason}",
// "{path} is over the 1 MiB schema cap".
[[nodiscard]] std::expected<std::optional<nlohmann::ordered_json>, CommandError> response_format_of(
    Args args);

// A json_object answer needs the word "json" (any case) in some message,
// or the service refuses it: this says so before anything is sent.
[[nodiscard]] std::expected<void, CommandError> check_mentions_json(
    const nlohmann::ordered_json& response_format, std::string_view prompt,
    const std::optional<std::string>& system);

// Adds, after the members chat_body writes: "enable_search" and
// "search_options" (search), then "response_format" (when given).
void add_answer_options(nlohmann::ordered_json& body, bool search,
                        const std::optional<nlohmann::ordered_json>& response_format);

// "tokens: 12 in · 345 out (120 reasoning)" from a stream's usage value, or
// nothing when it holds no token counts.
[[nodiscard]] std::optional<std::string> usage_summary(const nlohmann::ordered_json& usage);

}  // namespace nimbra
