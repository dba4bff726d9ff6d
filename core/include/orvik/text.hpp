// Text helpers shared by the family: UTF-8 checks, Unicode trimming and
// lower-casing, character counts, and the quoted literal that messages use
// to show a value the user typed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

// True when `s` is well-formed UTF-8.
[[nodiscard]] bool is_valid_utf8(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD (one per maximal
// ill-formed subpart, the usual "lossy" decoding).
[[nodiscard]] std::string utf8_lossy(std::string_view s);

// `s` without leading and trailing Unicode white space. Ill-formed bytes are
// never white space, so they stay.
[[nodiscard]] std::string_view trim(std::string_view s);

// Number of Unicode scalar values in well-formed `s` (each ill-formed byte
// counts as one).
[[nodiscard]] std::size_t char_count(std::string_view s);

// The first `n` characters of `s` (whole characters, never a cut sequence).
[[nodiscard]] std::string_view first_chars(std::string_view s, std::size_t n);

// Simple Unicode lower-casing, character by character.
[[nodiscard]] std::string to_lower(std::string_view s);

// The value in double quotes, with \" \\ \0 \t \r \n escapes and \u{hex} for
// other non-printable characters (controls, format characters, separators,
// spaces other than U+0020, private use, unassigned code points) and
// grapheme-extending marks.
[[nodiscard]] std::string quoted_literal(std::string_view s);

// `s` with every control character but tab (C0, DEL, C1) written as
// quoted_literal writes it: \0 \r \n, and \u{hex} for the rest. Everything
// else, ill-formed bytes included, stays as it is. For text from the network
// on its way into a message or a line on the terminal, where an escape
// sequence could rewrite what the user sees. Applying it twice changes
// nothing more.
[[nodiscard]] std::string escape_controls(std::string_view s);

// `s` with the ASCII letters A-Z lower-cased and every other byte as it is:
// for protocol words and file name extensions, never for user text.
[[nodiscard]] std::string ascii_lower(std::string_view s);

// `s` followed by spaces up to `width` characters (char_count); a longer `s`
// stays whole. For the columns of the listings.
[[nodiscard]] std::string pad_right(std::string_view s, std::size_t width);

// The items one after another with ", " between them, as the messages that
// list the accepted values write them.
// (Taken by forwarding reference: a filtered view is not const-iterable.)
template <typename Items>
[[nodiscard]] std::string join_comma(Items&& items) {
  std::string out;
  bool first = true;
  for (auto&& item : items) {
    if (!first) out += ", ";
    first = false;
    out += std::string_view(item);
  }
  return out;
}

}  // namespace text
