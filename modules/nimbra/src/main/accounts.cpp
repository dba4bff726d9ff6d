// `accounts`: where each host's key comes from (never the key itself), and
// where the accounts file is looked for; or an example accounts file.
#include <string_view>

#include "commands.hpp"
#include "host_report.hpp"
#include "nimbra/resolve.hpp"
#include "orvik/text.hpp"
#include "output.hpp"

namespace nimbra {

namespace {

// Printed verbatim by --example, before any accounts file is loaded.
constexpr std::string_view EXAMPLE =
    "{\n"
    "  \"default\": \"my-account\",\n"
    "  \"accounts\": [\n"
    "    {\n"
    "      \"name\": \"my-account\",\n"
    "      \"keys\": [\n"
    "        { \"host\": \"intl\",\n"
    "          \"env\": \"DASHSCOPE_API_KEY\",\n"
    "          \"secrets\": [\"DASHSCOPE_API_KEY\"] },\n"
    "        { \"host\": \"token-plan-ap-southeast-1\",\n"
    "          \"env\": \"MY_TOKEN_PLAN_KEY\",\n"
    "          \"secrets\": [] }\n"
    "      ]\n"
    "    }\n"
    "  ]\n"
    "}\n";

// The row for a host with no resolved credential names the key's scope as a hint. Otherwise the
// row appends the credential's presence text and then the scope.
std::string host_line(const resolve::Host& host, const resolve::Credential* credential) {
  const std::string line = host_column(host);
  if (credential == nullptr)
    return line + " no key — set DASHSCOPE_API_KEY or bind one (" + std::string(host.key_scope) +
           ")";
  return line + key_present_text(*credential) + " — " + std::string(host.key_scope);
}

void print_text(const std::optional<std::string>& config, bool accounts_present,
                const std::vector<resolve::Credential>& credentials) {
  // An absent config path prints as an empty value after the label; the JSON form writes null
  // instead.
  out_line("config  " + config.value_or(""));
  out_line(
      std::string("        accounts file ") +
      (accounts_present ? "present (enrichment)" : "absent — env or secrets alone are enough"));
  // One row per host in the order resolve::hosts() gives, whether or not a credential was found
  // for it.
  for (const auto& host : resolve::hosts())
    out_line(host_line(host, credential_for(credentials, host)));
}

void print_json(const std::optional<std::string>& config, bool accounts_present,
                const std::vector<resolve::Credential>& credentials) {
  nlohmann::ordered_json document;
  document["config"] = config ? nlohmann::ordered_json(*config) : nlohmann::ordered_json(nullptr);
  document["accounts_present"] = accounts_present;
  // rows is a reference into document, so each push_back fills document["hosts"].
  auto& rows = document["hosts"] = nlohmann::ordered_json::array();
  for (const auto& host : resolve::hosts())
    rows.push_back(host_row(host, credential_for(credentials, host), true));
  out_json(document);
}

}  // namespace

CommandResult accounts(Args args) {
  // Checked first, so the example prints and the command returns before the accounts file is read;
  // a broken file cannot stop it.
  if (has_switch(args, "--example")) {
    out(EXAMPLE);
    return {};
  }
  const bool json = has_switch(args, "--json");
  const auto config = resolve::load_accounts();
  if (!config) return std::unexpected(runtime_failure(config.error()));
  // A file with an empty accounts list is reported the same as no file.
  const bool accounts_present = !config->accounts.empty();
  // The file read above, not read again: one command sees one version of it.
  const auto credentials =
      resolve::resolve_from(*config, resolve::env_lookup, resolve::secrets_cli);
  // The path lookup is separate from the load above and may find nothing. A path that is not valid
  // UTF-8 is converted lossily instead of failing.
  std::optional<std::string> path;
  if (const auto p = resolve::accounts_config_path()) path = text::utf8_lossy(p->string());
  if (json)
    print_json(path, accounts_present, credentials);
  else
    print_text(path, accounts_present, credentials);
  return {};
}

}  // namespace nimbra
