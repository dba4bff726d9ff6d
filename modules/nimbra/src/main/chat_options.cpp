/*
 * Builds the answer options of a chat request and reads token counts back. response_format_of
 * turns --schema (inline text, or @FILE capped at SCHEMA_CAP) or --json-object into a
 * "response_format" value. check_mentions_json then checks that value against the prompt before
 * anything is sent. add_answer_options writes the search and format members into a body that
 * chat_body has already filled. usage_summary formats token counts from a response's usage object.
 */
#include "chat_options.hpp"

#include "input_media.hpp"
#include "orvik/bounded_json.hpp"
#include "orvik/json_pointer.hpp"
#include "orvik/text.hpp"
#include "prompt_input.hpp"

namespace nimbra {

namespace {

using Json = nlohmann::ordered_json;

// The schema text of --schema: the value itself, or the file after "@".
std::expected<std::string, CommandError> schema_text(const std::string& value) {
  if (!value.starts_with("@")) return value;
  const std::string path = value.substr(1);
  auto file = open_input(path);
  if (!file) return std::unexpected(runtime_failure("cannot read " + path + ": " + file.error()));
  // One byte past the cap is read, so a file of exactly SCHEMA_CAP bytes passes and a longer one
  // is caught by the next check.
  auto bytes = read_bounded(file->fd.get(), SCHEMA_CAP + 1);
  if (!bytes) return std::unexpected(runtime_failure("cannot read " + path + ": " + bytes.error()));
  if (bytes->size() > SCHEMA_CAP)
    return std::unexpected(runtime_failure(path + " is over the 1 MiB schema cap"));
  return std::move(*bytes);
}

std::expected<Json, CommandError> schema_of(const std::string& value) {
  // With @FILE, the label names the file, as in "--schema @s.json".
  const std::string label = value.starts_with("@") ? "--schema " + value : "--schema";
  auto text = schema_text(value);
  if (!text) return std::unexpected(text.error());
  auto schema = bounded_json::parse<Json>(*text);
  // The parser's reason is made valid UTF-8 and its control characters are escaped before it is
  // shown.
  if (!schema)
    return std::unexpected(usage(
        label + " is not JSON: " + text::escape_controls(text::utf8_lossy(schema.error().reason))));
  if (!schema->is_object())
    return std::unexpected(
        usage(label + " needs a JSON object, got " + std::string(schema->type_name())));
  return std::move(*schema);
}

std::optional<std::int64_t> count_at(const Json& usage, const char* pointer) {
  const Json* value = json_pointer::at(usage, pointer);
  // A missing count, or one that is not an integer (a float or a string), gives nothing.
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  return value->get<std::int64_t>();
}

}  // namespace

std::expected<std::optional<Json>, CommandError> response_format_of(Args args) {
  const std::optional<std::string> schema_value = flag_value(args, "--schema");
  const bool json_object = has_switch(args, "--json-object");
  // Giving both flags is a usage error raised before any schema file is read.
  if (schema_value && json_object)
    return std::unexpected(
        usage("--schema and --json-object ask for different answers — give one of them"));
  if (json_object) return Json{{"type", "json_object"}};
  if (!schema_value) return std::nullopt;
  auto schema = schema_of(*schema_value);
  if (!schema) return std::unexpected(schema.error());
  // "strict" stands beside "json_schema", where the service documents it.
  Json format = Json::object();
  format["type"] = "json_schema";
  // The schema is sent under the fixed name "answer".
  format["json_schema"] = Json{{"name", "answer"}, {"schema", std::move(*schema)}};
  format["strict"] = true;
  return format;
}

std::expected<void, CommandError> check_mentions_json(const Json& response_format,
                                                      std::string_view prompt,
                                                      const std::optional<std::string>& system) {
  // Only a json_object format needs the word; a json_schema format, or no format, passes at once.
  if (response_format.value("type", "") != "json_object") return {};
  const auto mentions = [](std::string_view text) {
    // The search is a case-insensitive substring match, so "Json" and "JSONL" both count.
    return text::ascii_lower(text).find("json") != std::string::npos;
  };
  if (mentions(prompt) || (system && mentions(*system))) return {};
  return std::unexpected(
      usage("--json-object needs the word JSON in the prompt or the system message — the "
            "service refuses the request otherwise"));
}

void add_answer_options(Json& body, bool search, const std::optional<Json>& response_format) {
  if (search) {
    body["enable_search"] = true;
    // Forced: the model searches for every question, not when it decides to.
    body["search_options"] = Json{{"forced_search", true}};
  }
  if (response_format) body["response_format"] = *response_format;
}

std::optional<std::string> usage_summary(const Json& usage) {
  const auto in = count_at(usage, "/prompt_tokens");
  const auto out = count_at(usage, "/completion_tokens");
  // Both the input and output counts are needed; the reasoning count is added only when present.
  if (!in || !out) return std::nullopt;
  std::string line = "tokens: " + std::to_string(*in) + " in · " + std::to_string(*out) + " out";
  if (const auto reasoning = count_at(usage, "/completion_tokens_details/reasoning_tokens"))
    line += " (" + std::to_string(*reasoning) + " reasoning)";
  return line;
}

}  // namespace nimbra
