// The one way JSON from outside (answers, error bodies, stream lines, files)
// becomes a value: the reader's events are counted before the value is
// built, so that a hostile text can neither nest the value deeper than
// printing and copying it can recurse, nor cost memory far beyond its size.
#pragma once

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace bounded_json {

// Far above any real answer (the service nests a handful of levels), and
// far below what recursion over a value can take on the stack.
inline constexpr std::size_t MAX_DEPTH = 256;
// A value node costs tens of bytes more than the text that spells it ("0,"
// is two bytes), so a text of small numbers could cost gigabytes built.
// A million values (about 100 MB built at most) is thousands of times what
// a real answer holds (a model list has a few thousand).
inline constexpr std::size_t MAX_VALUES = 1'000'000;

enum class Fault { Syntax, Depth, Values };

struct Failure {
  Fault fault;
  std::string reason;  // the reader's own description, for Syntax
};

namespace detail {

// Forwards every event to nlohmann's own value builder after counting it.
template <typename J>
class CountingBuilder {
 public:
  explicit CountingBuilder(J& result) : builder_(result, /*allow_exceptions=*/false) {}

  bool null() { return scalar() && builder_.null(); }
  bool boolean(bool value) { return scalar() && builder_.boolean(value); }
  bool number_integer(typename J::number_integer_t value) {
    return scalar() && builder_.number_integer(value);
  }
  bool number_unsigned(typename J::number_unsigned_t value) {
    return scalar() && builder_.number_unsigned(value);
  }
  bool number_float(typename J::number_float_t value, const typename J::string_t& raw) {
    return scalar() && builder_.number_float(value, raw);
  }
  bool string(typename J::string_t& value) { return scalar() && builder_.string(value); }
  bool binary(typename J::binary_t& value) { return scalar() && builder_.binary(value); }
  bool start_object(std::size_t size) { return open() && builder_.start_object(size); }
  bool key(typename J::string_t& value) { return builder_.key(value); }
  bool end_object() {
    --depth_;
    return builder_.end_object();
  }
  bool start_array(std::size_t size) { return open() && builder_.start_array(size); }
  bool end_array() {
    --depth_;
    return builder_.end_array();
  }
  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& error) {
    failure_ = Failure{Fault::Syntax, error.what()};
    return builder_.parse_error(position, last_token, error);
  }

  [[nodiscard]] const Failure& failure() const { return failure_; }

 private:
  bool scalar() {
    if (++values_ <= MAX_VALUES) return true;
    failure_ = Failure{Fault::Values, {}};
    return false;
  }
  bool open() {
    if (++depth_ > MAX_DEPTH) {
      failure_ = Failure{Fault::Depth, {}};
      return false;
    }
    return scalar();
  }

  nlohmann::detail::json_sax_dom_parser<J> builder_;
  std::size_t depth_ = 0;
  std::size_t values_ = 0;
  Failure failure_{Fault::Syntax, {}};
};

}  // namespace detail

// `text` as one JSON value (nothing may follow it but white space), or why
// not: the reader's description of a syntax fault, or the limit passed.
template <typename J = nlohmann::ordered_json>
[[nodiscard]] std::expected<J, Failure> parse(std::string_view text) {
  J result;
  detail::CountingBuilder<J> builder(result);
  const char* first = text.data();
  const char* last = first + text.size();
  if (first == nullptr) first = last = "";
  if (!J::sax_parse(first, last, &builder)) return std::unexpected(builder.failure());
  return result;
}

}  // namespace bounded_json
