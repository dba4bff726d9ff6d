// One JSONL request line read at the speed of the disk: a validating JSON
// scan that keeps only the members the checks need, bounded in depth and
// in values as the bounded JSON reader is, and never builds the value.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nimbra::batch_lane {

struct RequestScan {
  enum class Fault { None, Syntax, Depth, Values };
  Fault fault = Fault::None;
  std::size_t column = 0;  // 1-based, of a syntax fault
  bool object = false;     // the line is one JSON object
  bool body_object = false;
  // The first string value of each member; absent when missing or not a string.
  std::optional<std::string> custom_id, method, url, model;  // model: "body"."model"
};

[[nodiscard]] RequestScan scan_request_line(std::string_view line);

// True when `s` is well-formed UTF-8; quick over runs of ASCII.
[[nodiscard]] bool valid_utf8(std::string_view s);

// `s` as the body of a JSON string (without the quotes): quotes,
// backslashes and control characters escaped, everything else as it is.
void append_json_escaped(std::string& out, std::string_view s);

}  // namespace nimbra::batch_lane
