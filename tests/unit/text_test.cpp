/*
 * Checks the text helpers against fixed tables of inputs and expected outputs. quoted_literal
 * escapes anything that would not show as itself inside double quotes. escape_controls escapes
 * only control characters and leaves everything else. trim, the UTF-8 checks and counts, and the
 * ASCII helpers are pinned by single expectations. Most tests loop over a case table under
 * SCOPED_TRACE, so a failure names the row that broke, and no test shares state with another.
 */
#include "orvik/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Text, QuotedLiteral) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"12x", "\"12x\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\t\r\n", "\"\\t\\r\\n\""},
      {"e\xcc\x81", "\"e\\u{301}\""},     // combining acute accent
      {"\x1b[0m", "\"\\u{1b}[0m\""},      // escape control
      {"\xe2\x80\xa8", "\"\\u{2028}\""},  // line separator
      {"caf\xc3\xa9 \xe2\x80\x94", "\"café —\""},
      {"\xef\xbb\xbf", "\"\\u{feff}\""},  // format character
  };
  for (const auto& c : cases) {
    // The input is printed with any failure because one loop checks every row.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(text::quoted_literal(c.in), c.want);
  }
  EXPECT_EQ(text::quoted_literal(std::string_view("a\0b", 3)), "\"a\\0b\"");
}

// Every character that does not show as itself is escaped: spaces other
// than U+0020, format characters, separators, private use, unassigned code
// points and marks that would join the character before them. Spacing
// marks that stand alone and emoji stay as they are.
TEST(Text, QuotedLiteralEscapesWhatDoesNotShow) {
  // The name labels each row in the trace, because most inputs are invisible characters that would
  // print unreadably.
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  } cases[] = {
      {"no-break space", " \xc2\xa0intl", "\" \\u{a0}intl\""},
      {"ogham space mark", "\xe1\x9a\x80", "\"\\u{1680}\""},
      {"en quad", "\xe2\x80\x80", "\"\\u{2000}\""},
      {"hair space", "\xe2\x80\x8a", "\"\\u{200a}\""},
      {"narrow no-break space", "\xe2\x80\xaf", "\"\\u{202f}\""},
      {"medium mathematical space", "\xe2\x81\x9f", "\"\\u{205f}\""},
      {"ideographic space", "\xe3\x80\x80", "\"\\u{3000}\""},
      {"plain space stays", "a b", "\"a b\""},
      {"paragraph separator", "\xe2\x80\xa9", "\"\\u{2029}\""},
      {"zero-width space",
       "a\xe2\x80\x8b"
       "b",
       "\"a\\u{200b}b\""},
      {"right-to-left override", "\xe2\x80\xae", "\"\\u{202e}\""},
      {"zero-width joiner", "\xe2\x80\x8d", "\"\\u{200d}\""},
      {"tag letter", "\xf3\xa0\x81\x81", "\"\\u{e0041}\""},
      {"private use", "\xee\x80\x80", "\"\\u{e000}\""},
      {"unassigned", "\xcd\xb8", "\"\\u{378}\""},
      {"noncharacter", "\xef\xbf\xbf", "\"\\u{ffff}\""},
      {"delete", "\x7f", "\"\\u{7f}\""},
      {"C1 control", "\xc2\x9b", "\"\\u{9b}\""},
      {"enclosing mark", "a\xe2\x83\x9d", "\"a\\u{20dd}\""},
      {"spacing mark that extends", "\xe0\xa6\x95\xe0\xa6\xbe", "\"\xe0\xa6\x95\\u{9be}\""},
      {"halfwidth voiced sound mark", "\xef\xbe\x9e", "\"\\u{ff9e}\""},
      {"spacing mark U+0903 stays", "\xe0\xa4\x95\xe0\xa4\x83", "\"\xe0\xa4\x95\xe0\xa4\x83\""},
      {"emoji stays", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"skin-tone modifier stays", "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd",
       "\"\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd\""},
      {"ill-formed byte", "a\xff", "\"a\\u{fffd}\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::quoted_literal(c.in), c.want);
  }
}

// Control characters from the network are written as the quoted-literal
// rule writes them; everything else, quotes and backslashes included, stays.
TEST(Text, EscapeControls) {
  // in and want are std::string so the NUL row can carry its embedded zero byte. The last rows
  // show that ill-formed bytes are left as they are, yet a C1 pair right after a stray lead byte
  // is still found and escaped.
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"plain text", "Invalid API-key provided.", "Invalid API-key provided."},
      {"empty", "", ""},
      {"escape sequence", "\x1b]0;owned\x07\x1b[2J", "\\u{1b}]0;owned\\u{7}\\u{1b}[2J"},
      {"backspace", "ok\b\b", "ok\\u{8}\\u{8}"},
      {"carriage return", "fake\rreal", "fake\\rreal"},
      {"line feed", "one\ntwo", "one\\ntwo"},
      {"NUL", std::string("a\0b", 3), "a\\0b"},
      {"tab stays", "a\tb", "a\tb"},
      {"delete", "x\x7f", "x\\u{7f}"},
      {"C1 CSI",
       "\xc2\x9b"
       "31m",
       "\\u{9b}31m"},
      {"first and last C1", "\xc2\x80\xc2\x9f", "\\u{80}\\u{9f}"},
      {"no-break space is no control", "\xc2\xa0", "\xc2\xa0"},
      {"quotes and backslashes stay", R"(say "\u{1b}")", R"(say "\u{1b}")"},
      {"non-ASCII text stays", "caf\xc3\xa9 \xe2\x80\x94 \xe4\xbd\xa0",
       "caf\xc3\xa9 \xe2\x80\x94 \xe4\xbd\xa0"},
      {"format characters are not controls", "\xe2\x80\xae", "\xe2\x80\xae"},
      {"ill-formed bytes stay", "\x9b\xff\xc2", "\x9b\xff\xc2"},
      {"lead byte before a C1 pair", "\xe0\xc2\x9b", "\xe0\\u{9b}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::escape_controls(c.in), c.want);
    // Escaping twice must give the same text: the backslashes it writes are not controls, so a
    // message that passes through it again is not escaped a second time.
    EXPECT_EQ(text::escape_controls(text::escape_controls(c.in)), c.want);
  }
}

TEST(Text, TrimUsesUnicodeWhiteSpace) {
  // Both ASCII white space and Unicode spaces are cut from both ends while inner spaces stay; an
  // all-space input trims to empty, and an ill-formed byte is kept, not taken for space.
  EXPECT_EQ(text::trim(" \t\n key \r\n"), "key");
  EXPECT_EQ(text::trim("\xe3\x80\x80"
                       "k"
                       "\xc2\xa0"),
            "k");  // ideographic space, no-break space
  EXPECT_EQ(text::trim("   "), "");
  EXPECT_EQ(text::trim("a b"), "a b");
  EXPECT_EQ(text::trim("\xff "), "\xff");
}

TEST(Text, Utf8) {
  EXPECT_TRUE(text::is_valid_utf8("caf\xc3\xa9"));
  EXPECT_FALSE(text::is_valid_utf8("caf\xe9"));
  EXPECT_FALSE(text::is_valid_utf8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(text::is_valid_utf8("\xc0\xaf"));      // overlong
  // utf8_lossy replaces each ill-formed piece with U+FFFD, here a truncated three-byte sequence
  // and a lone 0xff byte.
  EXPECT_EQ(text::utf8_lossy("a\xe2\x82"
                             "b\xff"),
            "a\xef\xbf\xbd"
            "b\xef\xbf\xbd");
  // Counting is by code points: five letters, one of them two bytes, plus one four-byte character
  // give 6. first_chars of three two-byte letters with 2 keeps four bytes.
  EXPECT_EQ(text::char_count("h\xc3\xa9llo\xf0\x9f\x98\x80"), 6u);
  EXPECT_EQ(text::first_chars("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xc3\xa9");
  // to_lower, unlike ascii_lower below, also lowers the non-ASCII capital.
  EXPECT_EQ(text::to_lower("HIGH Minimal \xc3\x89"), "high minimal \xc3\xa9");
}

TEST(Text, AsciiHelpers) {
  // Only A-Z change: the neighbours @, [ and ` around the uppercase range are left alone, and so
  // are non-ASCII bytes.
  EXPECT_EQ(text::ascii_lower("PNG.Jpeg-Z@[`"), "png.jpeg-z@[`");
  EXPECT_EQ(text::ascii_lower("\xc3\x89T\xc3\x89"), "\xc3\x89t\xc3\x89");  // only A-Z

  // pad_right pads with spaces to a width counted in characters, not bytes, and never cuts text
  // that is already wider.
  EXPECT_EQ(text::pad_right("intl", 6), "intl  ");
  EXPECT_EQ(text::pad_right("caf\xc3\xa9", 5), "caf\xc3\xa9 ");  // counts characters
  EXPECT_EQ(text::pad_right("longer", 3), "longer");

  // ", " goes only between items, so empty items still leave their separators and an empty list
  // gives empty text.
  EXPECT_EQ(text::join_comma(std::vector<std::string>{}), "");
  EXPECT_EQ(text::join_comma(std::vector<std::string>{"a"}), "a");
  EXPECT_EQ(text::join_comma(std::vector<std::string>{"", "b", ""}), ", b, ");
}

}  // namespace
