// Prompts that come from standard input (the operand "-") and the files
// that chat appends to its prompt (--file).
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "command_error.hpp"

namespace nimbra {

// The largest prompt read from standard input or assembled with files:
// far above any real prompt, low enough that a runaway pipe cannot exhaust
// memory (16 × 1024 × 1024 bytes).
inline constexpr std::size_t PROMPT_CAP = 16777216;

// The operand that stands for standard input.
inline constexpr std::string_view STDIN_OPERAND = "-";

// The heading name of `--file -`.
inline constexpr std::string_view STDIN_NAME = "(standard input)";

// At most `limit` bytes from an open descriptor, until its end; the
// system's reason (strerror text) on failure.
[[nodiscard]] std::expected<std::string, std::string> read_bounded(int fd, std::size_t limit);

// Reads at most `limit` bytes of standard input; a seam for the tests.
using StdinReader = std::function<std::expected<std::string, std::string>(std::size_t limit)>;

// The text without one final line feed, as a shell's $(…) would give it.
[[nodiscard]] std::string_view without_final_line_feed(std::string_view text);

// One text appended after the prompt.
struct Attachment {
  std::string name;  // the path as the user gave it, or STDIN_NAME
  std::string text;
};

// The prompt, then for each attachment a blank line, the line
// "--- {name} ---" and its text exactly as read:
//   "{prompt}\n\n--- notes.md ---\n{text}"
[[nodiscard]] std::string join_attachments(std::string prompt,
                                           const std::vector<Attachment>& attachments);

// The prompt a command sends for its first operand: the operand itself, or
// for "-" standard input until its end, minus one final line feed. Empty
// input is the usage error `usage_line` (as if no prompt were given); input
// that fails to read, is not UTF-8 or is over PROMPT_CAP is a runtime error.
[[nodiscard]] std::expected<std::string, CommandError> read_prompt(const std::string& operand,
                                                                   std::string_view usage_line);

// chat: read_prompt, then the text of each file in order, joined as
// join_attachments shows. "-" among the files reads standard input; it may
// stand once, either as the prompt or as one file (a usage error
// otherwise). Errors: "cannot read {path}: {reason}", "{path} is not UTF-8
// text", and the cap on the whole prompt.
[[nodiscard]] std::expected<std::string, CommandError> read_prompt_with_files(
    const std::string& operand, const std::vector<std::string>& files, std::string_view usage_line);
[[nodiscard]] std::expected<std::string, CommandError> read_prompt_with_files(
    const std::string& operand, const std::vector<std::string>& files, std::string_view usage_line,
    const StdinReader& read_stdin);

}  // namespace nimbra
