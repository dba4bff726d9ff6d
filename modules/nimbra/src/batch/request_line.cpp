/*
 * Scans one JSONL request line in a single pass without building a JSON value. Scanner walks the
 * bytes by recursive descent, checks the grammar, and copies out only the first string values of
 * custom_id, method, url and body.model into a RequestScan. Nesting depth and the number of values
 * are capped by bounded_json's limits, and the first fault stops the scan. valid_utf8 and
 * append_json_escaped are separate helpers: one checks raw bytes, the other writes a string into a
 * JSON line.
 */
#include "batch/request_line.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include "orvik/bounded_json.hpp"
#include "orvik/text.hpp"

namespace nimbra::batch_lane {

namespace {

// Which member a string value lands in, if any.
enum class Slot { None, CustomId, Method, Url, Body, Model };

class Scanner {
 public:
  explicit Scanner(std::string_view line, RequestScan& out)
      : begin_(line.data()), p_(line.data()), end_(line.data() + line.size()), out_(out) {}

  void run() {
    skip_space();
    // object is set from the first non-space byte before parsing starts; scan_request_line clears
    // it whenever any fault occurs, so in the result it means a well-formed line that is an
    // object.
    if (p_ < end_ && *p_ == '{') out_.object = true;
    if (!value(0, Slot::None)) return;
    skip_space();
    // Anything other than whitespace after the first value, such as a second object, is a syntax
    // fault at its column.
    if (p_ != end_) syntax();
  }

 private:
  // Only the first fault and its 1-based column are kept: in `{"a":x}` the x sits at offset 5, so
  // the column is 6. It always returns false, so callers can return its result directly.
  bool syntax() {
    if (out_.fault == RequestScan::Fault::None) {
      out_.fault = RequestScan::Fault::Syntax;
      out_.column = static_cast<std::size_t>(p_ - begin_) + 1;
    }
    return false;
  }
  // Each string, literal and number counts as one value, and so does each object or array that is
  // opened; object keys are not counted.
  bool count() {
    if (++values_ <= bounded_json::MAX_VALUES) return true;
    out_.fault = RequestScan::Fault::Values;
    return false;
  }
  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool value(std::size_t depth, Slot slot) {
    skip_space();
    if (p_ == end_) return syntax();
    switch (*p_) {
      case '{':
        // Depth rises with each object or array, so the top-level object is depth 1 and the body
        // object, which is a member of it, is depth 2.
        return object(depth + 1, slot == Slot::Body);
      case '[':
        return array(depth + 1);
      case '"': {
        std::string* into = target(slot);
        return count() && string(into);
      }
      case 't':
        return count() && literal("true");
      case 'f':
        return count() && literal("false");
      case 'n':
        return count() && literal("null");
      default:
        // Any other byte goes to number, which reports the syntax fault when no digit starts at
        // that byte.
        return count() && number();
    }
  }

  std::string* target(Slot slot) {
    std::optional<std::string>* member = nullptr;
    switch (slot) {
      case Slot::CustomId:
        member = &out_.custom_id;
        break;
      case Slot::Method:
        member = &out_.method;
        break;
      case Slot::Url:
        member = &out_.url;
        break;
      case Slot::Model:
        member = &out_.model;
        break;
      case Slot::None:
      case Slot::Body:
        return nullptr;
    }
    // A repeated member leaves its first string in place, and the later string is still checked
    // but copied nowhere. A first value that is not a string leaves the slot free for a later
    // string.
    if (member->has_value()) return nullptr;  // the first occurrence counts
    return &member->emplace();
  }

  bool open(std::size_t depth) {
    if (depth > bounded_json::MAX_DEPTH) {
      out_.fault = RequestScan::Fault::Depth;
      return false;
    }
    ++p_;
    return count();
  }

  bool object(std::size_t depth, bool is_body) {
    if (!open(depth)) return false;
    // Only the first object under a top-level "body" key marks the body; a duplicate "body" member
    // does not reopen it.
    if (depth == 2 && is_body && !body_seen_) {
      out_.body_object = true;
      body_seen_ = in_body_ = true;
    }
    skip_space();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return close_object(depth);
    }
    for (;;) {
      skip_space();
      if (p_ == end_ || *p_ != '"') return syntax();
      std::string key;
      if (!string(&key)) return false;
      skip_space();
      if (p_ == end_ || *p_ != ':') return syntax();
      ++p_;
      if (!value(depth, slot_of(depth, key))) return false;
      skip_space();
      if (p_ == end_) return syntax();
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != '}') return syntax();
      ++p_;
      return close_object(depth);
    }
  }
  // Leaving the depth-2 object ends the body, so a "model" key in any later depth-2 object is not
  // taken.
  bool close_object(std::size_t depth) {
    if (depth == 2) in_body_ = false;
    return true;
  }

  // Keys matter only at depth 1 and, for model, directly inside the body; keys in deeper objects,
  // such as those inside body.messages, map to None.
  Slot slot_of(std::size_t depth, std::string_view key) const {
    if (depth == 1) {
      if (key == "custom_id") return Slot::CustomId;
      if (key == "method") return Slot::Method;
      if (key == "url") return Slot::Url;
      if (key == "body") return Slot::Body;
    } else if (depth == 2 && in_body_ && key == "model") {
      return Slot::Model;
    }
    return Slot::None;
  }

  bool array(std::size_t depth) {
    if (!open(depth)) return false;
    skip_space();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      if (!value(depth, Slot::None)) return false;
      skip_space();
      if (p_ == end_) return syntax();
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != ']') return syntax();
      ++p_;
      return true;
    }
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0)
      return syntax();
    p_ += word.size();
    return true;
  }

  bool digits() {
    const char* start = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ > start;
  }
  // Follows the JSON number grammar: an optional minus, then a single 0 or a run of digits, then
  // an optional fraction and an optional exponent, each needing at least one digit. In "01" the
  // scan stops after the 0, and the 1 then fails as an unexpected byte.
  bool number() {
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ < end_ && *p_ == '0')
      ++p_;
    else if (!digits())
      return syntax();
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (!digits()) return syntax();
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return syntax();
    }
    return true;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool hex4(std::uint32_t& code) {
    if (end_ - p_ < 4) return syntax();
    code = 0;
    for (int i = 0; i < 4; ++i, ++p_) {
      const int h = hex(*p_);
      if (h < 0) return syntax();
      code = code * 16 + static_cast<std::uint32_t>(h);
    }
    return true;
  }
  // Encodes one code point as 1 to 4 UTF-8 bytes; é, which is 0xE9, becomes 0xC3 0xA9.
  static void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  bool escape(std::string* into) {
    ++p_;  // the backslash
    if (p_ == end_) return syntax();
    const char c = *p_;
    if (c == 'u') {
      ++p_;
      std::uint32_t code = 0;
      if (!hex4(code)) return false;
      if (code >= 0xD800 && code <= 0xDBFF) {
        // A high surrogate needs its low half.
        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return syntax();
        p_ += 2;
        std::uint32_t low = 0;
        if (!hex4(low)) return false;
        if (low < 0xDC00 || low > 0xDFFF) return syntax();
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
      } else if (code >= 0xDC00 && code <= 0xDFFF) {
        return syntax();
      }
      if (into != nullptr) append_utf8(*into, code);
      return true;
    }
    // FROM and TO line up by position, so the index of the escape letter in FROM picks its byte in
    // TO; any other letter is a syntax fault.
    static constexpr std::string_view FROM = "\"\\/bfnrt";
    static constexpr std::string_view TO = "\"\\/\b\f\n\r\t";
    const auto at = FROM.find(c);
    if (at == std::string_view::npos) return syntax();
    if (into != nullptr) *into += TO[at];
    ++p_;
    return true;
  }
  // The bytes between the quotes, unescaped into `into` when it is given.
  bool string(std::string* into) {
    ++p_;  // the opening quote
    for (;;) {
      const char* run = p_;
      // Plain bytes are copied a run at a time. Bytes from 0x80 up pass through unchecked here,
      // but a raw control byte below 0x20 is a syntax fault, because JSON requires control bytes
      // to be escaped.
      while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20)
        ++p_;
      if (into != nullptr) into->append(run, p_);
      if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x20) return syntax();
      if (*p_ == '"') {
        ++p_;
        return true;
      }
      if (!escape(into)) return false;
    }
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  RequestScan& out_;
  // values_ counts toward MAX_VALUES over the whole line. in_body_ is true while the scan is
  // inside the first body object, and body_seen_ becomes true once that object has been entered.
  std::size_t values_ = 0;
  bool in_body_ = false;
  bool body_seen_ = false;
};

}  // namespace

RequestScan scan_request_line(std::string_view line) {
  RequestScan scan;
  Scanner(line, scan).run();
  if (scan.fault != RequestScan::Fault::None) scan.object = false;
  return scan;
}

bool valid_utf8(std::string_view s) {
  // Eight bytes at a time while they are ASCII; the first other byte
  // begins a character, where the full check takes over.
  std::size_t i = 0;
  // memcpy loads each word without an unaligned read. The byte loop afterwards finds the exact
  // first non-ASCII byte, either inside the stopping word or in a tail shorter than eight bytes,
  // and an all-ASCII string returns true without calling text::is_valid_utf8.
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, s.data() + i, 8);
    if ((word & 0x8080808080808080ULL) != 0) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i == s.size() || text::is_valid_utf8(s.substr(i));
}

void append_json_escaped(std::string& out, std::string_view s) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        out += "\\u00";
        out += HEX[c >> 4];
        out += HEX[c & 0xF];
    }
  }
  out.append(s.substr(run));
}

}  // namespace nimbra::batch_lane
