/*
 * Each query scans the argument span on its own, so flags may come in any order and mix with
 * positionals. A flag takes a value only when the next argument is not itself a flag. That is why
 * flag_value and flag_values can return nothing for a flag that is present. positionals asks
 * is_value_flag which flags take the next argument, and skips that argument whatever it looks
 * like. parse_int64 underlies the integer helpers, and int32_flag and seed_value turn its failures
 * into usage errors.
 */
#include "args.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "commands.hpp"
#include "orvik/text.hpp"

namespace nimbra {

namespace {

// A value is acceptable unless it is a flag: at least two characters
// beginning with "--".
bool acceptable_value(std::string_view v) { return !(v.size() >= 2 && v.starts_with("--")); }

}  // namespace

// Example: if --model is a value flag of `word`, then {"a", "--model", "--x", "--", "--b"} gives
// {"a", "--b"}. "--x" goes with --model, the marker is dropped, and "--b" is kept because it comes
// after the marker. A lone "-" is shorter than two characters, so it counts as positional.
std::vector<std::string> positionals(Args args, std::string_view word) {
  std::vector<std::string> out;
  bool after_marker = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Only the first "--" is the marker; any later "--" is kept as a positional.
    if (!after_marker && a == "--") {
      after_marker = true;
    } else if (after_marker || a.size() < 2 || !a.starts_with("--")) {
      out.push_back(a);
    } else if (is_value_flag(a, word)) {
      ++i;  // the value goes with its flag, whatever it looks like
    }
  }
  return out;
}

bool has_switch(Args args, std::string_view name) {
  return std::ranges::find(args, name) != args.end();
}

std::optional<std::string> flag_value(Args args, std::string_view name) {
  const auto it = std::ranges::find(args, name);
  // Only the first occurrence counts. "--model --x" gives none, but "--seed -5" gives "-5",
  // because a single dash is not a flag.
  if (it == args.end() || it + 1 == args.end() || !acceptable_value(*(it + 1))) return std::nullopt;
  return *(it + 1);
}

std::vector<std::string> flag_values(Args args, std::string_view name) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Skipping past the value means "--edit --edit x" yields only "x": the first --edit is
    // followed by a flag, and the second takes "x".
    if (args[i] == name && i + 1 < args.size() && acceptable_value(args[i + 1])) {
      out.push_back(args[i + 1]);
      ++i;
    }
  }
  return out;
}

std::vector<FlagValue> flag_values(Args args, std::span<const std::string_view> names) {
  std::vector<FlagValue> out;
  // The bound i + 1 < size means a trailing flag with no value is ignored and nothing past the end
  // is read.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (std::ranges::find(names, args[i]) != names.end() && acceptable_value(args[i + 1])) {
      out.push_back({args[i], args[i + 1]});
      ++i;
    }
  }
  return out;
}

std::optional<std::int64_t> parse_int64(std::string_view v) {
  bool negative = false;
  // Only one sign is stripped, so "+-5" fails the digit check below.
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  if (v.empty() || !std::ranges::all_of(v, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // Parse the magnitude unsigned so that the most negative value fits.
  std::uint64_t mag = 0;
  // A magnitude above the unsigned 64-bit range makes from_chars fail, and the result is none
  // rather than a wrapped value.
  const auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), mag);
  if (ec != std::errc{} || ptr != v.data() + v.size()) return std::nullopt;
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // Example: "-9223372036854775808" gives mag == max + 1, which maps straight to the minimum;
    // negating it as an int64 would overflow.
    if (mag > max + 1) return std::nullopt;
    return mag == max + 1 ? std::numeric_limits<std::int64_t>::min()
                          : -static_cast<std::int64_t>(mag);
  }
  if (mag > max) return std::nullopt;
  return static_cast<std::int64_t>(mag);
}

std::optional<std::int32_t> parse_int32(std::string_view v) {
  const auto n = parse_int64(v);
  // The range is checked on the 64-bit result, so "2147483648" parses and is then rejected.
  if (!n || *n < std::numeric_limits<std::int32_t>::min() ||
      *n > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(*n);
}

std::expected<std::optional<std::int32_t>, CommandError> int32_flag(Args args,
                                                                    std::string_view flag) {
  const auto value = flag_value(args, flag);
  // An absent flag, or one followed by a flag or by nothing, gives an empty optional, not a usage
  // error.
  if (!value) return std::optional<std::int32_t>{};
  const auto n = parse_int32(*value);
  if (!n)
    return std::unexpected(
        usage(std::string(flag) + " needs an integer, got " + text::quoted_literal(*value)));
  return n;
}

std::expected<std::optional<std::int64_t>, CommandError> seed_value(Args args) {
  const auto value = flag_value(args, "--seed");
  if (!value) return std::optional<std::int64_t>{};
  const auto n = parse_int64(*value);
  if (!n)
    return std::unexpected(usage("--seed needs an integer, got " + text::quoted_literal(*value)));
  // The parse has already succeeded here, so a negative or too-large seed gets its own range
  // message.
  if (*n < 0 || *n > 2147483647) return std::unexpected(usage("--seed must be in [0, 2147483647]"));
  return n;
}

}  // namespace nimbra
