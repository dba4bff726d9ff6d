// What the HTTP client hands to the logger passes through `redact` first:
// header lines in and out, the client's informational text and the data
// records, in whatever shape the protocol (HTTP/1.1, HTTP/2, a proxy's
// CONNECT) gives them.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wire {

inline constexpr std::string_view REDACTED = "[redacted]";

// `text` with each of these replaced by "[redacted]":
// - every occurrence of every non-empty text in `secrets` (the key, proxy
//   credentials), wherever it stands;
// - the user information of any URL ("scheme://user:password@host" becomes
//   "scheme://[redacted]@host");
// - the value of any authorization header (Authorization,
//   Proxy-Authorization, any letter case) in any shape, "name: value",
//   "[name: value]" or "name=value", up to the end of its line; a leading
//   scheme word ("Bearer ", "Basic ") stays, so the record still says what
//   kind of credential went.
// Overlapping or adjacent hidden parts become one "[redacted]". Redacting
// a redacted text changes nothing.
[[nodiscard]] std::string redact(std::string_view text, std::span<const std::string> secrets);

// The credential of an "Authorization: Bearer {key}" (or
// Proxy-Authorization) header line, without its scheme word; nothing for
// any other header or an empty value.
[[nodiscard]] std::optional<std::string> header_secret(std::string_view header_line);

// The credentials written into a proxy setting such as
// "http://user:pass%40word@host:3128" (the scheme is optional): the user
// information as written, the password as written and decoded, and the
// Base64 form a Basic Proxy-Authorization header carries. Empty when the
// setting holds no user information.
[[nodiscard]] std::vector<std::string> proxy_secrets(std::string_view proxy_url);

}  // namespace wire
