// `models`: the built-in catalog as a table or JSON, or (--live) what the
// host's compatible surface serves today against that catalog.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands.hpp"
#include "credential.hpp"
#include "nimbra/catalog.hpp"
#include "nimbra/wire.hpp"
#include "orvik/text.hpp"
#include "output.hpp"

namespace nimbra {

namespace {

using catalog::ModelKind;
using catalog::ModelRow;
using Json = nlohmann::ordered_json;

// Seconds, passed to wire::get_absolute for the single live request.
constexpr long LIVE_TIMEOUT_S = 30;

// Nothing for no restriction, the kind, or the unknown-kind usage error.
std::expected<std::optional<ModelKind>, CommandError> kind_restriction(Args args) {
  const std::optional<std::string> value = flag_value(args, "--kind");
  if (!value) return std::nullopt;
  // The comparison is exact, so any text that equals no entry's name ends in the usage error
  // below.
  for (const catalog::KindName& entry : catalog::KIND_NAMES) {
    if (entry.name == *value) return entry.kind;
  }
  return std::unexpected(usage("unknown kind " + text::quoted_literal(*value) +
                               " — expected chat|image|video|speech"));
}

// "async" for rows marked async, "sync" for every other row, in both the table and the JSON.
std::string_view lane_name(const ModelRow& row) { return row.async ? "async" : "sync"; }

// Columns line up only while the id fits 22 and kind and lane fit 6. What pad_right does with a
// longer value is its own rule.
std::string row_line(const ModelRow& row) {
  std::string line;
  line += text::pad_right(row.id, 22);
  line += ' ';
  line += text::pad_right(catalog::kind_name(row.kind), 6);
  line += ' ';
  line += text::pad_right(lane_name(row), 6);
  line += ' ';
  line += row.shape;
  line += " — ";
  line += row.probe;
  return line;
}

// ordered_json keeps these keys in insertion order. Unlike the table, the object also carries the
// endpoint path.
Json row_json(const ModelRow& row) {
  Json object = Json::object();
  object["model"] = row.id;
  object["kind"] = catalog::kind_name(row.kind);
  object["lane"] = lane_name(row);
  object["endpoint"] = catalog::endpoint_path(row.endpoint);
  object["shape"] = row.shape;
  object["probe"] = row.probe;
  return object;
}

// A bad --kind returns its usage error before anything is printed. Rows are kept as pointers into
// CATALOG, in catalog order.
CommandResult list_catalog(Args args) {
  const auto restriction = kind_restriction(args);
  if (!restriction) return std::unexpected(restriction.error());
  std::vector<const ModelRow*> rows;
  for (const ModelRow& row : catalog::CATALOG) {
    // The first * unwraps the expected, the second the optional. An empty optional keeps every
    // row.
    if (!*restriction || row.kind == **restriction) rows.push_back(&row);
  }
  // With --json, one compact document is printed. Its models array is empty when no row has the
  // kind.
  if (has_switch(args, "--json")) {
    Json models = Json::array();
    for (const ModelRow* row : rows) models.push_back(row_json(*row));
    Json document = Json::object();
    document["catalog_probed"] = catalog::LIVE_PROBE.date;
    document["models"] = std::move(models);
    out_json(document);
    return {};
  }
  // The footer counts rows after the kind filter. For example, three matching rows print "3
  // rows.".
  std::string listing = "catalog (probed " + std::string(catalog::LIVE_PROBE.date) + ")\n";
  for (const ModelRow* row : rows) listing += row_line(*row) + "\n";
  listing += '\n';
  listing += std::to_string(rows.size());
  listing +=
      " rows. `--live` asks the platform what it serves TODAY (this table is curated and can "
      "fall behind).\n";
  out(listing);
  return {};
}

// The string "id" members of the answer's "data" items, sorted byte-wise.
std::vector<std::string> served_ids(const Json& answer) {
  std::vector<std::string> ids;
  // A non-object answer, or a missing or non-array "data", gives an empty list rather than an
  // error. Non-object items and non-string ids are skipped.
  const auto data = answer.is_object() ? answer.find("data") : answer.end();
  if (data == answer.end() || !data->is_array()) return ids;
  for (const Json& item : *data) {
    if (!item.is_object()) continue;
    const auto id = item.find("id");
    if (id != item.end() && id->is_string()) ids.push_back(id->get<std::string>());
  }
  // Duplicate ids from the server are kept, each on its own line.
  std::sort(ids.begin(), ids.end());  // std::string compares as unsigned bytes
  return ids;
}

// A linear scan of the whole catalog on each call. list_live calls it twice per served id.
bool in_catalog(std::string_view id) {
  return std::any_of(catalog::CATALOG.begin(), catalog::CATALOG.end(),
                     [id](const ModelRow& row) { return row.id == id; });
}

// --kind is never read on this path. The request goes to compatible_v1(host) + "/models", and a
// failed request becomes a runtime error.
CommandResult list_live(Args args) {
  const auto credential = pick_credential(args);
  if (!credential) return std::unexpected(credential.error());
  const resolve::Host& host = *credential->host;
  const auto answer = wire::get_absolute(host, credential->key, credential->source,
                                         resolve::compatible_v1(host) + "/models", LIVE_TIMEOUT_S);
  if (!answer) return std::unexpected(runtime_failure(answer.error()));

  // Only served ids absent from the catalog are collected, in sorted order. Catalog rows the
  // server does not list are not reported.
  const std::vector<std::string> served = served_ids(*answer);
  std::vector<std::string> missing;
  for (const std::string& id : served) {
    if (!in_catalog(id)) missing.push_back(id);
  }
  if (has_switch(args, "--json")) {
    Json document = Json::object();
    document["host"] = host.name;
    document["catalog_probed"] = catalog::LIVE_PROBE.date;
    document["served"] = served;
    document["not_in_catalog"] = missing;
    document["note"] = catalog::LIVE_PROBE.note;
    out_json(document);
    return {};
  }
  const std::string count = std::to_string(served.size());
  std::string listing =
      "served by " + std::string(host.name) + " right now (" + count + " models)\n";
  // The ids are the server's text: their controls are escaped on the lines.
  for (const std::string& id : served)
    listing += (in_catalog(id) ? "  " : "+ ") + text::escape_controls(id) + "\n";
  // For example, 40 served ids with 3 unknown give "(3 of 40)".
  listing += "\n+ = served but not in this module's catalog (" + std::to_string(missing.size()) +
             " of " + count +
             ").\nNote: this listing is the compatible-mode surface. The DashScope-native video "
             "models do not appear here at all, so an absence is not proof a model is unserved — "
             "check those with `models --kind video`.\n";
  out(listing);
  return {};
}

}  // namespace

// --live wins over everything else, so --kind is ignored when both are given.
CommandResult models(Args args) {
  if (has_switch(args, "--live")) return list_live(args);
  return list_catalog(args);
}

}  // namespace nimbra
