// The one redaction every log record of the HTTP client passes through.
// It works on a mask over the original text: each rule marks what it hides,
// and the marked runs are written as one "[redacted]" each, so rules never
// see each other's output and overlapping finds merge.
#include <openssl/evp.h>

#include <algorithm>
#include <vector>

#include "nimbra/redact.hpp"

namespace wire {
namespace {

constexpr std::string_view AUTH_NAME = "authorization";

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_line_end(char c) { return c == '\n' || c == '\r'; }

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Where the authority of a URL ends: RFC 3986's delimiters, white space and
// control characters. Quotes do not end it, so a password holding one is
// still hidden whole.
bool ends_authority(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7f || c == '/' || c == '?' || c == '#' || c == '\\';
}

void cover(std::vector<bool>& hide, std::size_t from, std::size_t to) {
  std::fill(hide.begin() + static_cast<std::ptrdiff_t>(from),
            hide.begin() + static_cast<std::ptrdiff_t>(to), true);
}

void hide_secrets(std::string_view text, std::span<const std::string> secrets,
                  std::vector<bool>& hide) {
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    // Step by one so that overlapping occurrences ("aXaXa" for "aXa") are
    // all found.
    for (auto at = text.find(secret); at != std::string_view::npos; at = text.find(secret, at + 1))
      cover(hide, at, at + secret.size());
  }
}

void hide_url_user_info(std::string_view text, std::vector<bool>& hide) {
  for (auto sep = text.find("://"); sep != std::string_view::npos;
       sep = text.find("://", sep + 3)) {
    const std::size_t start = sep + 3;
    std::size_t end = start;
    while (end < text.size() && !ends_authority(text[end])) ++end;
    // The last "@" of the authority: a password may hold one unescaped.
    const auto at = text.substr(start, end - start).rfind('@');
    if (at != std::string_view::npos && at > 0) cover(hide, start, start + at);
  }
}

// Finds "authorization" in any letter case (so "Proxy-Authorization" too)
// followed, after an optional closing quote and blanks, by ":" or "=".
void hide_authorization_values(std::string_view text, std::vector<bool>& hide) {
  std::string folded(text);
  std::ranges::transform(folded, folded.begin(), lower);
  for (auto name = folded.find(AUTH_NAME); name != std::string::npos;
       name = folded.find(AUTH_NAME, name + 1)) {
    std::size_t i = name + AUTH_NAME.size();
    if (i < text.size() && (text[i] == '"' || text[i] == '\'')) ++i;
    while (i < text.size() && is_blank(text[i])) ++i;
    if (i >= text.size() || (text[i] != ':' && text[i] != '=')) continue;
    ++i;
    while (i < text.size() && is_blank(text[i])) ++i;
    const std::size_t line_start = text.substr(0, name).find_last_of("\r\n") + 1;
    std::size_t end = i;
    while (end < text.size() && !is_line_end(text[end])) ++end;
    while (end > i && is_blank(text[end - 1])) --end;
    // "[authorization: Bearer …]": the bracket that closes the record's
    // field is not part of the value.
    if (end > i && text[end - 1] == ']' &&
        text.substr(line_start, name - line_start).find('[') != std::string_view::npos)
      --end;
    if (end <= i) continue;
    // Keep the scheme word when a credential follows it.
    std::size_t value = i;
    while (value < end && is_letter(text[value])) ++value;
    if (value > i && value < end && is_blank(text[value])) {
      while (value < end && is_blank(text[value])) ++value;
      if (value == end) value = i;
    } else {
      value = i;
    }
    cover(hide, value, end);
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  const char l = lower(c);
  if (l >= 'a' && l <= 'f') return l - 'a' + 10;
  return -1;
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  out.resize(written < 0 ? 0 : static_cast<std::size_t>(written));
  return out;
}

void add_unique(std::vector<std::string>& list, std::string item) {
  if (!item.empty() && std::ranges::find(list, item) == list.end()) list.push_back(std::move(item));
}

}  // namespace

std::string redact(std::string_view text, std::span<const std::string> secrets) {
  std::vector<bool> hide(text.size(), false);
  hide_secrets(text, secrets, hide);
  hide_url_user_info(text, hide);
  hide_authorization_values(text, hide);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (!hide[i]) {
      out += text[i++];
      continue;
    }
    out += REDACTED;
    while (i < text.size() && hide[i]) ++i;
  }
  return out;
}

std::optional<std::string> header_secret(std::string_view header_line) {
  const auto colon = header_line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string name(header_line.substr(0, colon));
  std::ranges::transform(name, name.begin(), lower);
  if (name != "authorization" && name != "proxy-authorization") return std::nullopt;
  std::string_view value = header_line.substr(colon + 1);
  while (!value.empty() && (is_blank(value.front()) || is_line_end(value.front())))
    value.remove_prefix(1);
  while (!value.empty() && (is_blank(value.back()) || is_line_end(value.back())))
    value.remove_suffix(1);
  // "Bearer {key}": the key is the secret; a bare value is secret whole.
  if (const auto blank = value.find(' '); blank != std::string_view::npos) {
    std::string_view credential = value.substr(blank + 1);
    while (!credential.empty() && is_blank(credential.front())) credential.remove_prefix(1);
    if (!credential.empty()) value = credential;
  }
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

std::vector<std::string> proxy_secrets(std::string_view proxy_url) {
  std::vector<std::string> secrets;
  if (const auto sep = proxy_url.find("://"); sep != std::string_view::npos)
    proxy_url.remove_prefix(sep + 3);
  // Up to the last "@" of the whole setting: a proxy URL has no path to
  // speak of, and a password may hold "/" or "@" unescaped.
  const auto at = proxy_url.rfind('@');
  if (at == std::string_view::npos || at == 0) return secrets;
  const std::string_view user_info = proxy_url.substr(0, at);
  add_unique(secrets, std::string(user_info));
  const auto colon = user_info.find(':');
  if (colon == std::string_view::npos) {
    add_unique(secrets, percent_decoded(user_info));
    return secrets;
  }
  const std::string_view password = user_info.substr(colon + 1);
  add_unique(secrets, std::string(password));
  add_unique(secrets, percent_decoded(password));
  add_unique(secrets,
             base64(percent_decoded(user_info.substr(0, colon)) + ":" + percent_decoded(password)));
  return secrets;
}

}  // namespace wire
