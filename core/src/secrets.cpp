#include "orvik/config/secrets.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <functional>
#include <nlohmann/json.hpp>

#include "orvik/bounded_json.hpp"
#include "orvik/config/home.hpp"
#include "orvik/posix.hpp"
#include "orvik/text.hpp"

extern char** environ;

namespace config::secrets {

std::optional<std::filesystem::path> config_path() {
  if (auto v = home::env_nonempty("ORVIK_SECRETS_CONFIG")) return std::filesystem::path(*v);
  if (auto base = home::home_base_for_init()) return *base / "config/secrets.json";
  return std::nullopt;
}

std::optional<std::filesystem::path> parse(std::string_view text) {
  const auto parsed = bounded_json::parse<nlohmann::json>(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& doc = *parsed;
  const auto it = doc.find("env_file");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  const auto& raw = it->get_ref<const std::string&>();
  const std::string_view location = text::trim(raw);
  if (location.empty()) return std::nullopt;
  if (location.size() >= 2 && location.starts_with("~/")) {
    if (auto home = home::env_raw("HOME")) return std::filesystem::path(*home) / location.substr(2);
  }
  return std::filesystem::path(location);
}

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  const posix::OwnedFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::nullopt;
  std::string data;
  char buf[65536];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    if (data.size() > MAX_CONFIG_BYTES) {
      ok = false;
      break;
    }
  }
  if (!ok) return std::nullopt;
  return data;
}

std::optional<std::filesystem::path> load() {
  const auto path = config_path();
  if (!path) return std::nullopt;
  const auto data = read_small_file(*path);
  if (!data || !text::is_valid_utf8(*data)) return std::nullopt;
  return parse(*data);
}

namespace {

bool valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (const unsigned char c : name)
    if (!(std::isalnum(c) != 0 && c < 0x80) && c != '_') return false;
  return true;
}

// The assignments of an env-file text, in file order, as views into it.
EnvViews assignments(std::string_view input) {
  EnvViews pairs;
  pairs.reserve(static_cast<std::size_t>(std::ranges::count(input, '\n')) + 1);
  while (!input.empty()) {
    const auto nl = input.find('\n');
    std::string_view line = input.substr(0, nl);
    input = nl == std::string_view::npos ? std::string_view{} : input.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("export ")) line = text::trim(line.substr(7));
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = text::trim(line.substr(0, eq));
    if (!valid_name(name)) continue;
    pairs.emplace_back(name, line.substr(eq + 1));
  }
  return pairs;
}

// Which pairs setenv() without overwriting would have added, one after the
// other: those whose name neither the environment nor an earlier pair has.
// Found by sorting every name once, by its hash first so that texts are
// compared only where hashes meet: n log n, where setenv() would search the
// whole environment for each pair.
std::vector<bool> first_new_names(const EnvViews& pairs) {
  struct Name {
    std::size_t hash;
    std::string_view text;
    std::size_t order;  // environment entries first, then the pairs
  };
  const std::hash<std::string_view> hash;
  std::vector<Name> names;
  std::size_t in_environment = 0;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // An entry without "=" names nothing that a lookup could find.
    const std::string_view text(*entry);
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    names.push_back({hash(text.substr(0, eq)), text.substr(0, eq), in_environment++});
  }
  names.reserve(names.size() + pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    // The environment cannot hold a NUL; such a line is skipped.
    if (pairs[i].second.find('\0') == std::string_view::npos)
      names.push_back({hash(pairs[i].first), pairs[i].first, in_environment + i});
  }
  std::ranges::sort(names, [](const Name& a, const Name& b) {
    if (a.hash != b.hash) return a.hash < b.hash;
    const int texts = a.text.compare(b.text);
    return texts != 0 ? texts < 0 : a.order < b.order;
  });
  // Equal names now stand together, the earliest first.
  std::vector<bool> added(pairs.size(), false);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const bool first_of_name =
        i == 0 || names[i].hash != names[i - 1].hash || names[i].text != names[i - 1].text;
    if (first_of_name && names[i].order >= in_environment)
      added[names[i].order - in_environment] = true;
  }
  return added;
}

}  // namespace

void add_missing_to_environment(const EnvViews& pairs) {
  // setenv() searches the whole environment and grows it by one slot on
  // every call, so a long env file would cost time quadratic in its lines.
  // Instead the environment is rebuilt once, with the same entries in the
  // same order that setenv() would have left.
  const std::vector<bool> added = first_new_names(pairs);
  std::size_t bytes = 0, count = 0;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (!added[i]) continue;
    bytes += pairs[i].first.size() + pairs[i].second.size() + 2;
    ++count;
  }
  if (count == 0) return;

  // The environment points into these for the life of the process, exit
  // handlers included, so they are never destroyed; a later call adds to
  // them.
  static auto* const entry_blocks = new std::deque<std::string>;
  static auto* const environments = new std::deque<std::vector<char*>>;
  std::string& block = entry_blocks->emplace_back();
  block.reserve(bytes);  // no reallocation below: the starts stay valid
  std::vector<char*>& entries = environments->emplace_back();
  for (char** entry = environ; *entry != nullptr; ++entry) entries.push_back(*entry);
  entries.reserve(entries.size() + count + 1);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (!added[i]) continue;
    const std::size_t start = block.size();
    block.append(pairs[i].first).append(1, '=').append(pairs[i].second).append(1, '\0');
    entries.push_back(block.data() + start);
  }
  entries.push_back(nullptr);
  environ = entries.data();
}

EnvPairs parse_env_file(std::string_view input) {
  EnvPairs pairs;
  for (const auto& [name, value] : assignments(input)) pairs.emplace_back(name, value);
  return pairs;
}

void apply_to_process_env() {
  const auto location = load();
  if (!location) return;
  const auto data = read_small_file(*location);
  if (!data || !text::is_valid_utf8(*data)) return;
  add_missing_to_environment(assignments(*data));
}

}  // namespace config::secrets
