// Standard output for the commands. Writes never throw or kill the process;
// a failed write is remembered so that entry can end with a runtime error.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace nimbra {

void out(std::string_view text);
// `text` followed by a line feed.
void out_line(std::string_view text);
void flush_out();
// The errno of the first failed write or flush, 0 when none failed.
[[nodiscard]] int out_error();
// "cannot write standard output: {reason}" for that failure.
[[nodiscard]] std::string out_error_message();

// Standard error for what a command shows beside its answer (the reasoning
// of a thinking model, the token counts). On a terminal that can show
// styles (set once at start-up) the text is dim; elsewhere plain.
void set_styled_stderr(bool on);
[[nodiscard]] bool styled_stderr();
void err(std::string_view text);
// The text dim where styles show, plain elsewhere.
void err_dim(std::string_view text);

// One compact JSON document and a line feed.
void out_json(const nlohmann::ordered_json& value);
// Two-space indentation, one blank after each colon, and a line feed.
void out_json_pretty(const nlohmann::ordered_json& value);

// Compact JSON text; invalid UTF-8 in strings is replaced, never thrown.
[[nodiscard]] std::string compact_json(const nlohmann::ordered_json& value);

}  // namespace nimbra
