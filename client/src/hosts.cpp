/*
 * Keeps a working copy of the built-in host table, lets environment variables replace each host's
 * base URL once the value passes a scheme and host[:port] check, and answers lookups by kind, by
 * alias and for the other host. Each accepted value is copied into g_override_text, and the
 * table's base_url view points at that copy. A rejected value ends the load with an error before
 * g_loaded is set, and overrides already applied to earlier hosts stay in place. The lookups read
 * g_hosts, so they see overrides only after a load has run.
 */
#include <cstdlib>
#include <string>

#include "nimbra/redact.hpp"
#include "nimbra/resolve.hpp"
#include "orvik/text.hpp"

namespace resolve {
namespace {

// Starts as a copy of HOSTS; only its base_url entries change, and only in
// load_base_url_overrides.
HostTable g_hosts = HOSTS;
// Owns the override texts that g_hosts' base_url views point into.
std::array<std::string, HOSTS.size()> g_override_text;
// Set only when every variable has passed, so after a failed load the next call checks them all
// again.
bool g_loaded = false;

struct Authority {
  std::string_view host;  // an IPv6 literal keeps its brackets
  bool valid = false;
};

// Only single characters are tested, so names such as "-a" or "a..b" pass.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

bool is_ipv6_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
         c == '.';
}

// A port is 1 to 5 digits with a value from 1 to 65535.
bool valid_port(std::string_view port) {
  // The five-digit cap also keeps value from overflowing; "65536" parses but fails the range, "0"
  // fails, "00080" passes as 80.
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

// host[:port] with nothing else: no user, path, query or fragment.
Authority parse_authority(std::string_view text) {
  Authority authority;
  std::string_view rest;
  // For "[::1]:8080" close is 4, host is "[::1]" and rest is ":8080"; close == 1 is the empty
  // "[]".
  if (text.starts_with("[")) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close == 1) return authority;
    for (const char c : text.substr(1, close - 1))
      if (!is_ipv6_char(c)) return authority;
    authority.host = text.substr(0, close + 1);
    rest = text.substr(close + 1);
  } else {
    // For "example.com:443" colon is 11 and rest is ":443"; with no colon substr takes the whole
    // text and rest stays empty. "a:1:2" fails in valid_port and "a/b" fails on '/'.
    const auto colon = text.find(':');
    authority.host = text.substr(0, colon);
    if (authority.host.empty()) return authority;
    for (const char c : authority.host)
      if (!is_name_char(c)) return authority;
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
  }
  // A bare trailing colon fails because valid_port rejects an empty port.
  authority.valid = rest.empty() || (rest.starts_with(":") && valid_port(rest.substr(1)));
  return authority;
}

// https:// with any host, or http:// with a loopback host, then host[:port].
bool acceptable(std::string_view url) {
  const bool secure = url.starts_with("https://");
  if (!secure && !url.starts_with("http://")) return false;
  const Authority authority = parse_authority(url.substr(secure ? 8 : 7));
  if (!authority.valid) return false;
  return secure || authority.host == "127.0.0.1" || authority.host == "localhost" ||
         authority.host == "[::1]";
}

}  // namespace

std::expected<void, std::string> load_base_url_overrides() {
  if (g_loaded) return {};
  for (std::size_t i = 0; i < g_hosts.size(); ++i) {
    const std::string variable(HOSTS[i].base_url_variable);
    const char* value = std::getenv(variable.c_str());
    // An unset or empty variable keeps the built-in base_url.
    if (value == nullptr || *value == '\0') continue;
    // A password written into the URL stays out of the message.
    if (!acceptable(value))
      return std::unexpected(variable + " is " + text::quoted_literal(wire::redact(value, {})) +
                             " — expected https://HOST[:PORT] with no path or trailing slash, "
                             "or http:// for a loopback host (127.0.0.1, localhost, [::1])");
    // Owned copy, so the view does not depend on storage returned by getenv.
    g_override_text[i] = value;
    g_hosts[i].base_url = g_override_text[i];
  }
  g_loaded = true;
  return {};
}

const HostTable& hosts() { return g_hosts; }

// Indexes by the enum's value, so HostKind order must match the order of HOSTS.
const Host& host_of(HostKind kind) { return g_hosts[static_cast<std::size_t>(kind)]; }

const Host& other_host(const Host& host) {
  // Intl maps to Asia; every other kind maps to Intl.
  return host_of(host.kind == HostKind::Intl ? HostKind::Asia : HostKind::Intl);
}

std::string compatible_v1(const Host& host) {
  return std::string(host.base_url) + "/compatible-mode/v1";
}

const Host* host_by_name(std::string_view name) {
  // Returns the first host with an exactly equal alias.
  for (const auto& host : g_hosts)
    for (const auto alias : host.aliases)
      if (alias == name) return &host;
  return nullptr;
}

}  // namespace resolve
