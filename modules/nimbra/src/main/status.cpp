// `status [--host H] [--json]`: per host, does a key resolve, and does the
// host accept it right now. Never shows the key.
#include <string>
#include <vector>

#include "commands.hpp"
#include "host_report.hpp"
#include "nimbra/resolve.hpp"
#include "nimbra/wire.hpp"
#include "orvik/text.hpp"
#include "output.hpp"

namespace nimbra {

namespace {

// Applies to each host's probe separately.
constexpr long PROBE_TIMEOUT_S = 15;

// One host's result. reachable and text are filled even when no key is bound, so both output modes
// can print every entry.
struct Entry {
  const resolve::Host* host;
  const resolve::Credential* credential;  // null: not contacted
  bool reachable;
  std::string text;  // "no key bound", "authorized", or the probe's error
};

// Any successful answer from GET /tasks/ counts as authorized; the body is not looked at. On
// failure the request's own error text becomes the reason.
Entry probe(const resolve::Host& host, const std::vector<resolve::Credential>& credentials) {
  const resolve::Credential* c = credential_for(credentials, host);
  if (c == nullptr) return Entry{&host, nullptr, false, "no key bound"};
  const auto answer = wire::get(host, c->key, c->source, "/tasks/", PROBE_TIMEOUT_S);
  if (answer) return Entry{&host, c, true, "authorized"};
  return Entry{&host, c, false, answer.error()};
}

std::string text_line(const Entry& e) {
  std::string line = host_column(*e.host);
  if (e.credential == nullptr) return line + " no key — set DASHSCOPE_API_KEY";
  line += key_present_text(*e.credential);
  if (e.reachable) return line + " — reachable (" + e.text + ")";
  return line + " — UNREACHABLE: " + e.text;
}

nlohmann::ordered_json json_entry(const Entry& e) {
  nlohmann::ordered_json probe_json = {{"reachable", e.reachable}};
  // The JSON key says how to read the text: "note" on success, "reason" on failure.
  probe_json[e.reachable ? "note" : "reason"] = e.text;
  nlohmann::ordered_json j = host_row(*e.host, e.credential, false);
  j["probe"] = std::move(probe_json);
  return j;
}

}  // namespace

CommandResult status(Args args) {
  const bool json = has_switch(args, "--json");
  auto credentials = resolve::resolve_all();
  if (!credentials) return std::unexpected(runtime_failure(credentials.error()));
  const auto host_name = flag_value(args, "--host");
  std::vector<const resolve::Host*> reported;
  // --host limits the report to one host; an unknown name is a usage error before any probe runs.
  if (host_name) {
    const resolve::Host* host = resolve::host_by_name(*host_name);
    if (host == nullptr)
      return std::unexpected(
          usage("unknown host " + text::quoted_literal(*host_name) + " — expected intl or asia"));
    reported.push_back(host);
  } else {
    for (const auto& host : resolve::hosts()) reported.push_back(&host);
  }

  std::vector<Entry> entries;
  entries.reserve(reported.size());
  // Probes run one after another, so with no answer the command can take up to 15 s per host.
  for (const auto* host : reported) entries.push_back(probe(*host, *credentials));

  // JSON output succeeds even when no host has a key; only the text mode treats that as a failure.
  if (json) {
    nlohmann::ordered_json hosts = nlohmann::ordered_json::array();
    for (const auto& e : entries) hosts.push_back(json_entry(e));
    out_json(nlohmann::ordered_json{{"hosts", std::move(hosts)}});
    return {};
  }
  bool any_key = false;
  for (const auto& e : entries) {
    out_line(text_line(e));
    any_key = any_key || e.credential != nullptr;
  }
  // The error is raised after every line is printed, so the per-host report still appears.
  if (!any_key)
    return std::unexpected(
        runtime_failure("no usable credential — set DASHSCOPE_API_KEY (nothing else is required)"));
  return {};
}

}  // namespace nimbra
