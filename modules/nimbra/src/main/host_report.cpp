/*
 * Builds the host columns and JSON rows that two commands share, pairing each host with a
 * credential whose host has the same kind. The key appears only through its character count and
 * its source name; the key text is never put into a line or a row.
 */
#include "host_report.hpp"

#include "orvik/text.hpp"

namespace nimbra {

namespace {

constexpr std::size_t NAME_WIDTH = 28;

}  // namespace

const resolve::Credential* credential_for(const std::vector<resolve::Credential>& credentials,
                                          const resolve::Host& host) {
  // The first match wins, so when several credentials share a kind, the earlier one in the list is
  // used. Matching is by kind, not by host identity.
  for (const auto& credential : credentials)
    if (credential.host->kind == host.kind) return &credential;
  return nullptr;
}

std::string host_column(const resolve::Host& host) {
  return "host    " + text::pad_right(host.name, NAME_WIDTH);
}

std::string key_present_text(const resolve::Credential& credential) {
  return " key present (from " + credential.source + ", " +
         std::to_string(text::char_count(credential.key)) + " chars)";
}

nlohmann::ordered_json host_row(const resolve::Host& host, const resolve::Credential* credential,
                                bool with_key_scope) {
  nlohmann::ordered_json row;
  row["host"] = host.name;
  row["base_url"] = host.base_url;
  if (with_key_scope) row["key_scope"] = host.key_scope;
  row["key_present"] = credential != nullptr;
  row["key_source"] = credential != nullptr ? nlohmann::ordered_json(credential->source)
                                            : nlohmann::ordered_json(nullptr);
  // Both branches yield a count, so "key_length" is a number in every row and not null like
  // "key_source".
  row["key_length"] = credential != nullptr ? text::char_count(credential->key) : 0;
  return row;
}

}  // namespace nimbra
