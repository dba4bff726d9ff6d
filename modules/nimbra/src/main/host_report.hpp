// What `accounts` and `status` both show of a host: the first columns of
// its line and the key members of its JSON row. Never the key itself.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "nimbra/resolve.hpp"

namespace nimbra {

// The credential the commands use for `host`: the first one bound to its
// kind, or null.
[[nodiscard]] const resolve::Credential* credential_for(
    const std::vector<resolve::Credential>& credentials, const resolve::Host& host);

// "host    {name}" with the name padded to the column width.
[[nodiscard]] std::string host_column(const resolve::Host& host);

// " key present (from {source}, {length} chars)".
[[nodiscard]] std::string key_present_text(const resolve::Credential& credential);

// {"host", "base_url", ["key_scope",] "key_present", "key_source",
// "key_length"}; key_source is null and key_length 0 without a credential.
[[nodiscard]] nlohmann::ordered_json host_row(const resolve::Host& host,
                                              const resolve::Credential* credential,
                                              bool with_key_scope);

}  // namespace nimbra
