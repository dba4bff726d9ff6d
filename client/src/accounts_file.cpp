// The accounts-file reader: JSON events from nlohmann's SAX parser, checked
// against the three records as they arrive, so that every problem can be
// reported with the line and column where it is.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>

#include "nimbra/resolve.hpp"
#include "orvik/bounded_json.hpp"
#include "orvik/text.hpp"

namespace resolve {
namespace {

// A character pointer that tells how far the parser has read.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* at, const char* base, std::size_t* reached)
      : at_(at), base_(base), reached_(reached) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    *reached_ = static_cast<std::size_t>(at_ - base_);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  const char* base_;
  std::size_t* reached_;
};

// What the next value must be.
enum class Slot {
  Ignore,
  Text,
  OptText,
  Accounts,
  Keys,
  Secrets,
  ConfigRec,
  AccountRec,
  BindingRec
};

struct Member {
  std::string_view name;
  Slot slot;
};

constexpr auto CONFIG_MEMBERS =
    std::to_array<Member>({{"accounts", Slot::Accounts}, {"default", Slot::OptText}});
constexpr auto ACCOUNT_MEMBERS =
    std::to_array<Member>({{"name", Slot::Text}, {"keys", Slot::Keys}});
constexpr auto BINDING_MEMBERS = std::to_array<Member>(
    {{"host", Slot::Text}, {"env", Slot::OptText}, {"secrets", Slot::Secrets}});

struct Shape {
  std::string_view type;  // as in "struct Account"
  std::span<const Member> members;
  bool first_required;
};

constexpr Shape CONFIG_SHAPE{"AccountsConfig", CONFIG_MEMBERS, false};
constexpr Shape ACCOUNT_SHAPE{"Account", ACCOUNT_MEMBERS, true};
constexpr Shape BINDING_SHAPE{"KeyBinding", BINDING_MEMBERS, true};

constexpr std::size_t NONE = static_cast<std::size_t>(-1);

// One open record or list. Exactly one of the pointers is set.
struct Frame {
  const Shape* shape = nullptr;  // a record; null for a list
  bool array_form = false;
  std::size_t count = 0;       // elements so far (array form)
  unsigned seen = 0;           // members given (object form), one bit each
  std::size_t pending = NONE;  // object form: the member whose value comes next
  AccountsConfig* config = nullptr;
  Account* account = nullptr;
  KeyBinding* binding = nullptr;
  std::vector<Account>* accounts = nullptr;
  std::vector<KeyBinding>* keys = nullptr;
  std::vector<std::string>* secrets = nullptr;
};

std::string expected_text(Slot slot) {
  switch (slot) {
    case Slot::Text:
    case Slot::OptText:
      return "a string";
    case Slot::Accounts:
    case Slot::Keys:
    case Slot::Secrets:
      return "a sequence";
    case Slot::ConfigRec:
      return "struct AccountsConfig";
    case Slot::AccountRec:
      return "struct Account";
    case Slot::BindingRec:
      return "struct KeyBinding";
    case Slot::Ignore:
      break;
  }
  return "any value";
}

class Reader {
 public:
  Reader(std::string_view text, const std::size_t* reached) : text_(text), reached_(reached) {}

  // --- nlohmann's SAX interface ---
  bool null() { return scalar(std::nullopt, "null", true, *reached_); }
  bool boolean(bool value) {
    return scalar(std::nullopt, value ? "boolean `true`" : "boolean `false`", false, *reached_);
  }
  bool number_integer(std::int64_t value) {
    return number("integer `" + std::to_string(value) + "`");
  }
  bool number_unsigned(std::uint64_t value) {
    return number("integer `" + std::to_string(value) + "`");
  }
  bool number_float(double, const std::string& raw) {
    return number("floating point `" + raw + "`");
  }
  bool string(std::string& value) {
    // The text itself is never echoed: a string in the wrong place may be a
    // key pasted where a name belongs.
    return scalar(std::move(value), "string", false, *reached_);
  }
  bool binary(nlohmann::json::binary_t&) { return fail("unexpected binary value", *reached_); }
  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& name);
  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& error);

  [[nodiscard]] AccountsConfig& config() { return config_; }
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  struct Target {
    Slot slot;
    std::size_t member;
  };

  Target next_target();
  // A value that is not a container; `shown` describes it for messages and
  // `at` is the offset just past it.
  bool scalar(std::optional<std::string> value, const std::string& shown, bool is_null,
              std::size_t at);
  // The reader has looked one character past a number (the input always
  // ends with a blank, so there is one).
  bool number(const std::string& shown) {
    return scalar(std::nullopt, shown, false, *reached_ - 1);
  }
  bool open(bool array);
  bool close();
  void store(Frame& frame, std::size_t member, std::optional<std::string> value);
  Frame list_frame(Frame& parent, std::size_t member, Slot slot);
  Frame record_frame(Slot slot, bool array);
  bool fail(std::string description, std::size_t offset, bool syntax = false);
  std::string position(std::size_t offset, bool syntax) const;

  std::string_view text_;
  const std::size_t* reached_;
  AccountsConfig config_;
  std::vector<Frame> frames_;
  std::size_t skipping_ = 0;  // depth inside a value that is ignored
  std::size_t depth_ = 0;
  std::string error_;
};

Reader::Target Reader::next_target() {
  if (frames_.empty()) return {Slot::ConfigRec, NONE};
  Frame& top = frames_.back();
  if (top.shape != nullptr) {
    if (!top.array_form)
      return {top.pending == NONE ? Slot::Ignore : top.shape->members[top.pending].slot,
              top.pending};
    const std::size_t member = top.count++;
    if (member >= top.shape->members.size()) return {Slot::Ignore, NONE};
    return {top.shape->members[member].slot, member};
  }
  if (top.accounts != nullptr) return {Slot::AccountRec, NONE};
  if (top.keys != nullptr) return {Slot::BindingRec, NONE};
  return {Slot::Text, NONE};  // an element of "secrets"
}

bool Reader::scalar(std::optional<std::string> value, const std::string& shown, bool is_null,
                    std::size_t at) {
  if (skipping_ > 0) return true;
  const Target target = next_target();
  if (target.slot == Slot::Ignore) return true;
  const bool fits =
      (target.slot == Slot::Text && value) || (target.slot == Slot::OptText && (value || is_null));
  if (!fits) return fail("invalid type: " + shown + ", expected " + expected_text(target.slot), at);
  Frame& top = frames_.back();
  if (top.secrets != nullptr)
    top.secrets->push_back(std::move(*value));
  else
    store(top, target.member, std::move(value));
  return true;
}

void Reader::store(Frame& frame, std::size_t member, std::optional<std::string> value) {
  if (frame.config != nullptr) {
    frame.config->default_ = std::move(value);
  } else if (frame.account != nullptr) {
    frame.account->name = std::move(*value);
  } else if (frame.binding != nullptr) {
    if (member == 0)
      frame.binding->host = std::move(*value);
    else
      frame.binding->env = std::move(value);
  }
}

bool Reader::open(bool array) {
  // The same nesting limit as every other JSON text read.
  if (++depth_ > bounded_json::MAX_DEPTH)
    return fail("nested deeper than " + std::to_string(bounded_json::MAX_DEPTH) + " levels",
                *reached_);
  if (skipping_ > 0) {
    ++skipping_;
    return true;
  }
  const std::size_t at = *reached_;
  const Target target = next_target();
  switch (target.slot) {
    case Slot::Ignore:
      skipping_ = 1;
      return true;
    case Slot::Accounts:
    case Slot::Keys:
    case Slot::Secrets:
      if (!array) break;
      frames_.push_back(list_frame(frames_.back(), target.member, target.slot));
      return true;
    case Slot::ConfigRec:
    case Slot::AccountRec:
    case Slot::BindingRec:
      frames_.push_back(record_frame(target.slot, array));
      return true;
    case Slot::Text:
    case Slot::OptText:
      break;
  }
  return fail("invalid type: " + std::string(array ? "sequence" : "map") + ", expected " +
                  expected_text(target.slot),
              at);
}

Frame Reader::list_frame(Frame& parent, std::size_t, Slot slot) {
  Frame frame;
  if (slot == Slot::Accounts) frame.accounts = &parent.config->accounts;
  if (slot == Slot::Keys) frame.keys = &parent.account->keys;
  if (slot == Slot::Secrets) frame.secrets = &parent.binding->secrets;
  return frame;
}

Frame Reader::record_frame(Slot slot, bool array) {
  Frame frame;
  frame.array_form = array;
  if (slot == Slot::ConfigRec) {
    frame.shape = &CONFIG_SHAPE;
    frame.config = &config_;
  } else if (slot == Slot::AccountRec) {
    frame.shape = &ACCOUNT_SHAPE;
    frame.account = &frames_.back().accounts->emplace_back();
  } else {
    frame.shape = &BINDING_SHAPE;
    frame.binding = &frames_.back().keys->emplace_back();
  }
  return frame;
}

bool Reader::key(std::string& name) {
  if (skipping_ > 0) return true;
  Frame& top = frames_.back();  // keys come only inside a record in object form
  top.pending = NONE;
  for (std::size_t i = 0; i < top.shape->members.size(); ++i) {
    if (top.shape->members[i].name != name) continue;
    if ((top.seen & (1u << i)) != 0) return fail("duplicate field `" + name + "`", *reached_);
    top.seen |= 1u << i;
    top.pending = i;
  }
  return true;
}

bool Reader::close() {
  --depth_;
  if (skipping_ > 0) {
    --skipping_;
    return true;
  }
  const Frame top = frames_.back();
  frames_.pop_back();
  if (top.shape == nullptr) return true;
  const Shape& shape = *top.shape;
  const std::string expected = "struct " + std::string(shape.type) + " with " +
                               std::to_string(shape.members.size()) + " elements";
  if (top.array_form) {
    if (top.count > shape.members.size() || (top.count == 0 && shape.first_required))
      return fail("invalid length " + std::to_string(top.count) + ", expected " + expected,
                  *reached_);
  } else if (shape.first_required && (top.seen & 1u) == 0) {
    return fail("missing field `" + std::string(shape.members[0].name) + "`", *reached_);
  }
  return true;
}

// One token of JSON text, as far as a syntax message needs it.
struct Token {
  std::size_t start = 0;
  std::size_t end = 0;  // just past it
  std::string what;     // "'}'", "string", "invalid literal", …
  bool valid = true;
  // Just past the fault of an invalid token, when that is not where the
  // reader stopped (a lone surrogate is found one escape later); else 0.
  std::size_t fault = 0;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A number by the JSON grammar, as far as it goes; invalid where a digit
// is missing.
Token scan_number(std::string_view text, std::size_t i) {
  Token t{i, i, "number", true};
  std::size_t j = i;
  const auto digits = [&] {
    const std::size_t from = j;
    while (j < text.size() && is_digit(text[j])) ++j;
    return j > from;
  };
  const auto invalid = [&] {
    t.end = std::min(j + 1, text.size());
    t.what = "invalid number";
    t.valid = false;
    return t;
  };
  if (text[j] == '-') ++j;
  if (j < text.size() && text[j] == '0') {
    ++j;
  } else if (!digits()) {
    return invalid();
  }
  if (j < text.size() && text[j] == '.' && (++j, !digits())) return invalid();
  if (j < text.size() && (text[j] == 'e' || text[j] == 'E')) {
    ++j;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    if (!digits()) return invalid();
  }
  t.end = j;
  return t;
}

// The code unit of the four hex digits at `at`, if there are four.
std::optional<unsigned> hex_unit(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  unsigned unit = 0;
  for (const char c : text.substr(at, 4)) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      digit = static_cast<unsigned>(c - 'A' + 10);
    else
      return std::nullopt;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool is_leading_surrogate(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_trailing_surrogate(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The "\uXXXX" escape whose backslash is at `j` of the string token that
// begins at `i`: nothing when it is well formed (a leading surrogate with
// its trailing one), else the invalid token. Returns through `last` the
// offset of the escape's last character (the pair's, for a pair).
std::optional<Token> scan_unicode_escape(std::string_view text, std::size_t i, std::size_t j,
                                         std::size_t& last) {
  const auto unit = hex_unit(text, j + 2);
  if (!unit) return Token{i, j + 2, "invalid string: bad escape", false};
  last = j + 5;
  if (is_trailing_surrogate(*unit))
    return Token{i, j + 6, "invalid string: lone trailing surrogate in hex escape", false, j + 6};
  if (!is_leading_surrogate(*unit)) return std::nullopt;
  const auto next = text.substr(j + 6, 2) == "\\u" ? hex_unit(text, j + 8) : std::nullopt;
  if (!next || !is_trailing_surrogate(*next))
    return Token{i, j + 6, "invalid string: lone leading surrogate in hex escape", false, j + 6};
  last = j + 11;
  return std::nullopt;
}

Token scan_string(std::string_view text, std::size_t i) {
  constexpr std::string_view ESCAPES = "\"\\/bfnrtu";
  for (std::size_t j = i + 1; j < text.size(); ++j) {
    const auto c = static_cast<unsigned char>(text[j]);
    if (c == '"') {
      if (!text::is_valid_utf8(text.substr(i, j + 1 - i)))
        return {i, j + 1, "invalid string: ill-formed UTF-8", false};
      return {i, j + 1, "string", true};
    }
    if (c < 0x20) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "%04X", c);
      return {i, j + 1,
              std::string("invalid string: control character U+") + hex + " must be escaped",
              false};
    }
    if (c == '\\') {
      if (j + 1 >= text.size() || ESCAPES.find(text[j + 1]) == std::string_view::npos)
        return {i, j + 2, "invalid string: bad escape", false};
      if (text[j + 1] == 'u') {
        std::size_t last = j;
        if (auto invalid = scan_unicode_escape(text, i, j, last)) return std::move(*invalid);
        j = last;
        continue;
      }
      ++j;
    }
  }
  return {i, text.size(), "invalid string: missing closing quote", false};
}

Token scan_token(std::string_view text, std::size_t i) {
  const char c = text[i];
  if (std::string_view("{}[]:,").find(c) != std::string_view::npos)
    return {i, i + 1, std::string("'") + c + "'", true};
  if (c == '"') return scan_string(text, i);
  if (c == '-' || is_digit(c)) return scan_number(text, i);
  std::size_t j = i;
  while (j < text.size() && text[j] >= 'a' && text[j] <= 'z') ++j;
  const std::string_view word = text.substr(i, j - i);
  if (word == "true" || word == "false" || word == "null")
    return {i, j, std::string(word) + " literal", true};
  return {i, std::max(j, i + 1), "invalid literal", false};
}

// The token the parser stopped in or right after (it had read `end`
// bytes): scanned from the start with the grammar's token rules, so that
// nothing depends on the parser's wording.
Token token_at(std::string_view text, std::size_t end) {
  std::size_t i = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  while (true) {
    while (i < text.size() && std::string_view(" \t\r\n").find(text[i]) != std::string_view::npos)
      ++i;
    if (i >= text.size()) return {i, i, "end of input", true};
    Token token = scan_token(text, i);
    // A number is known to have ended only when the next byte was read.
    const std::size_t read_to = token.what == "number" ? token.end + 1 : token.end;
    if (!token.valid || read_to >= end) return token;
    i = token.end;
  }
}

bool Reader::parse_error(std::size_t position, const std::string& /*last_token*/,
                         const nlohmann::detail::exception& error) {
  // The parser's own text is left alone (its wording changes between
  // versions and it quotes what it last read); only its id and position
  // are used.
  const Token token = token_at(text_, position);
  constexpr int NUMBER_OUT_OF_RANGE = 406;
  if (error.id == NUMBER_OUT_OF_RANGE) return fail("number out of range", token.start + 1, true);
  // An unexpected token is shown where it begins; a token the lexer could
  // not read, where the lexer stopped.
  if (!token.valid)
    return fail("syntax error: " + token.what, token.fault != 0 ? token.fault : position, true);
  const std::size_t offset =
      token.end > token.start ? token.start + 1 : std::min(position, text_.size());
  return fail("syntax error: unexpected " + token.what, offset, true);
}

bool Reader::fail(std::string description, std::size_t offset, bool syntax) {
  if (error_.empty()) error_ = std::move(description) + " at " + position(offset, syntax);
  return false;
}

// "line L column C": L counts from 1, C is the number of characters read on
// that line; a syntax error on a line feed is shown on the line it ends.
std::string Reader::position(std::size_t offset, bool syntax) const {
  offset = std::min(offset, text_.size());
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    const auto c = static_cast<unsigned char>(text_[i]);
    const bool ends_line = c == '\n' && !(syntax && i + 1 == offset);
    if (ends_line) {
      ++line;
      column = 0;
    } else if ((c & 0xC0) != 0x80) {
      ++column;
    }
  }
  return "line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace

std::expected<AccountsConfig, std::string> parse_accounts(std::string_view text) {
  // The trailing blank lets every number end on a character of its own.
  std::string input(text);
  input += ' ';
  std::size_t reached = 0;
  Reader reader(text, &reached);
  const CountingIterator first(input.data(), input.data(), &reached);
  const CountingIterator last(input.data() + input.size(), input.data(), &reached);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(first, last, &reader);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!ok) return std::unexpected(reader.error());
  return std::move(reader.config());
}

}  // namespace resolve
