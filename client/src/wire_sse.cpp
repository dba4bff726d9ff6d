// One event-stream line into an SseChunk. A long answer is thousands of
// lines, and reading each line's JSON was most of the cost of streaming, so
// lines are read with simdjson's validating parser; only the usage value,
// which comes once at the end, is turned into a JSON value of our own.
// The rare line that parser refuses although it is JSON (an integer beyond
// 64 bits) or whose nesting reaches the limit is read again by the bounded
// reader, which accepts such numbers and measures the nesting exactly; so is
// a line far longer than any delta. A line past the limits is skipped.
#include <simdjson.h>

#include "nimbra/wire.hpp"
#include "wire_transport.hpp"

namespace wire {
namespace {

namespace dom = simdjson::dom;

constexpr std::size_t FAST_LINE_MAX = 1024 * 1024;

// The last member named `key` of an object: a later member of the same name
// replaces an earlier one, as in every JSON reader that keeps one value.
std::optional<dom::element> last_member(dom::element value, std::string_view key) {
  dom::object object;
  if (value.get_object().get(object) != simdjson::SUCCESS) return std::nullopt;
  std::optional<dom::element> found;
  for (const auto field : object)
    if (field.key == key) found = field.value;
  return found;
}

std::optional<std::string> string_member(dom::element value, std::string_view key) {
  const auto member = last_member(value, key);
  std::string_view text;
  if (!member || member->get_string().get(text) != simdjson::SUCCESS) return std::nullopt;
  return std::string(text);
}

// The same reading of a value of the bounded reader.
const Json* json_member(const Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::optional<std::string> json_string_member(const Json& value, const char* key) {
  const Json* member = json_member(value, key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

SseChunk chunk_of(const Json& doc) {
  SseChunk chunk;
  if (const Json* error = json_member(doc, "error")) {
    chunk.error = json_string_member(*error, "message").value_or("stream error");
    return chunk;
  }
  if (const Json* choices = json_member(doc, "choices");
      choices != nullptr && choices->is_array() && !choices->empty()) {
    const Json& first = choices->front();
    if (const Json* delta = json_member(first, "delta")) {
      chunk.content = json_string_member(*delta, "content").value_or("");
      chunk.reasoning = json_string_member(*delta, "reasoning_content").value_or("");
    }
    chunk.finish_reason = json_string_member(first, "finish_reason");
  }
  if (const Json* usage = json_member(doc, "usage"); usage != nullptr && !usage->is_null())
    chunk.usage = *usage;
  return chunk;
}

// A line past the nesting or value limit is one more line that does not
// parse: skipped, and the stream goes on.
std::optional<SseChunk> parse_bounded(std::string_view payload) {
  auto doc = bounded_json::parse<Json>(payload);
  if (!doc) return std::nullopt;
  return chunk_of(*doc);
}

dom::parser& line_parser() {
  // One parser for the whole stream: its buffers are reused line after line.
  // Its depth limit counts as ours does: a line nested deeper is refused
  // here and read again by the bounded reader, which reports it.
  static dom::parser parser = [] {
    dom::parser made;
    // Should this fail, the parser keeps its own default depth.
    if (made.allocate(simdjson::dom::MINIMAL_DOCUMENT_CAPACITY, bounded_json::MAX_DEPTH) !=
        simdjson::SUCCESS)
      return dom::parser();
    return made;
  }();
  return parser;
}

}  // namespace

namespace transport {

bool has_reasoning_delta(std::string_view line) {
  if (!line.starts_with("data:")) return false;
  const std::string_view payload = trim_line(line.substr(5));
  dom::element doc;
  if (line_parser().parse(payload.data(), payload.size()).get(doc) != simdjson::SUCCESS)
    return false;
  const auto choices = last_member(doc, "choices");
  dom::array list;
  if (!choices || choices->get_array().get(list) != simdjson::SUCCESS || list.size() == 0)
    return false;
  const auto delta = last_member(list.at(0).value_unsafe(), "delta");
  return delta && !string_member(*delta, "reasoning_content").value_or("").empty();
}

}  // namespace transport

std::optional<SseChunk> parse_sse_data(std::string_view line) {
  if (!line.starts_with("data:")) return std::nullopt;
  const std::string_view payload = transport::trim_line(line.substr(5));
  SseChunk chunk;
  if (payload == "[DONE]") {
    chunk.done = true;
    return chunk;
  }
  // The fast parser's buffers take about fourteen bytes for each byte of the
  // line, and it keeps them: a long line (no real delta comes near) goes to
  // the bounded reader, whose value limit bounds what it builds.
  if (payload.size() > FAST_LINE_MAX) return parse_bounded(payload);
  dom::element doc;
  const auto code = line_parser().parse(payload.data(), payload.size()).get(doc);
  // An integer beyond 64 bits is a number fault to this parser.
  if (code == simdjson::NUMBER_ERROR || code == simdjson::NUMBER_OUT_OF_RANGE ||
      code == simdjson::DEPTH_ERROR)
    return parse_bounded(payload);
  if (code != simdjson::SUCCESS) return std::nullopt;
  if (const auto error = last_member(doc, "error")) {
    chunk.error = string_member(*error, "message").value_or("stream error");
    return chunk;
  }
  if (const auto choices = last_member(doc, "choices")) {
    dom::array list;
    if (choices->get_array().get(list) == simdjson::SUCCESS && list.size() > 0) {
      const dom::element first = list.at(0).value_unsafe();
      if (const auto delta = last_member(first, "delta")) {
        chunk.content = string_member(*delta, "content").value_or("");
        chunk.reasoning = string_member(*delta, "reasoning_content").value_or("");
      }
      chunk.finish_reason = string_member(first, "finish_reason");
    }
  }
  if (const auto usage = last_member(doc, "usage"); usage && !usage->is_null()) {
    if (auto value = bounded_json::parse<Json>(simdjson::minify(*usage)))
      chunk.usage = std::move(*value);
  }
  return chunk;
}

}  // namespace wire
