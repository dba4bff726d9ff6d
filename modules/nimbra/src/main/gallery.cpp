// orvik nimbra gallery [--json] [--show [N]] [--html [PATH]] [--open]: the
// gallery, newest first; its pictures on the terminal; its page.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "commands.hpp"
#include "gallery_page.hpp"
#include "gallery_store.hpp"
#include "orvik/posix.hpp"
#include "orvik/text.hpp"
#include "output.hpp"
#include "preview.hpp"
#include "recording.hpp"

extern char** environ;

namespace nimbra {

namespace {

namespace fs = std::filesystem;

constexpr int DEFAULT_SHOWN = 6;
constexpr std::string_view PAGE_NAME = "index.html";

// What the history says of each saved file, by its name (names in the
// gallery are unique). The page is made without notes when there is no
// history, or when it cannot be read: it never needs one.
std::map<std::string, SavedNote> saved_notes() {
  std::map<std::string, SavedNote> notes;
  const auto path = history_path();
  if (!path || !*path) return notes;
  auto store = history::Store::open_existing(**path);
  if (!store || !*store) return notes;
  auto files = (*store)->saved_files();
  if (!files) return notes;
  // Later entries win: a name saved again belongs to its newest entry.
  for (auto& file : *files)
    notes[fs::path(file.path).filename().string()] =
        SavedNote{std::move(file.model), std::move(file.prompt)};
  return notes;
}

// The newest pictures up to `count`, with the videos and audio among them.
std::vector<std::string> newest_media(const std::vector<std::string>& paths, int count) {
  std::vector<std::string> out;
  int pictures = 0;
  for (const std::string& path : paths) {
    if (pictures == count) break;
    const MediaKind kind = media_kind(path);
    if (kind == MediaKind::Other) continue;
    if (kind == MediaKind::Picture) ++pictures;
    out.push_back(path);
  }
  return out;
}

CommandResult show(Args args, const fs::path& dir, bool json) {
  const auto count = int32_flag(args, "--show");
  if (!count) return std::unexpected(count.error());
  const int n = count->value_or(DEFAULT_SHOWN);
  if (n < 1) return std::unexpected(usage("--show takes a count of 1 or more"));
  const auto paths = list_gallery(dir);
  if (!paths) return std::unexpected(paths.error());
  const std::vector<std::string> shown = newest_media(*paths, n);
  if (json) {
    out_json(nlohmann::ordered_json(shown));
    return {};
  }
  const bool draw = preview_on(args, json, terminal());
  for (const std::string& path : shown) {
    out_line(path);
    if (draw && media_kind(path) == MediaKind::Picture) show_picture(path, terminal());
  }
  return {};
}

// Whether a graphical session is there to open a page in.
bool have_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

// Runs xdg-open on the page with this process's environment less the
// service's keys, its output discarded.
std::expected<void, CommandError> open_page(const fs::path& page) {
  std::vector<char*> env;
  for (char** var = environ; *var != nullptr; ++var)
    if (std::strncmp(*var, "DASHSCOPE_", std::strlen("DASHSCOPE_")) != 0) env.push_back(*var);
  env.push_back(nullptr);
  std::string program = "xdg-open";
  std::string target = page.string();
  std::array<char*, 3> argv = {program.data(), target.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0)
    return std::unexpected(runtime_failure("cannot run xdg-open: " + posix::error_text(rc)));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::unexpected(runtime_failure("xdg-open could not open " + page.string()));
  return {};
}

CommandResult html(Args args, const fs::path& dir) {
  const auto given = flag_value(args, "--html");
  const fs::path page = given ? fs::path(*given) : dir / PAGE_NAME;
  if (!given) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
      return std::unexpected(
          runtime_failure("cannot create " + dir.string() + ": " + ec.message()));
  }
  const auto entries = list_gallery_entries(dir);
  if (!entries) return std::unexpected(entries.error());
  const auto notes = saved_notes();
  const NoteLookup lookup = [&notes](const std::string& path) -> std::optional<SavedNote> {
    const auto found = notes.find(fs::path(path).filename().string());
    if (found == notes.end()) return std::nullopt;
    return found->second;
  };
  if (auto written = write_page(page, gallery_page(*entries, page, lookup)); !written)
    return std::unexpected(written.error());
  out_line(text::escape_controls(page.string()));
  if (has_switch(args, "--open") && have_display()) {
    flush_out();
    return open_page(page);
  }
  return {};
}

}  // namespace

CommandResult gallery(Args args) {
  const bool json = has_switch(args, "--json");
  const auto dir = gallery_dir();
  if (!dir) return std::unexpected(dir.error());
  if (has_switch(args, "--html")) return html(args, *dir);
  if (has_switch(args, "--show")) return show(args, *dir, json);
  const auto paths = list_gallery(*dir);
  if (!paths) return std::unexpected(paths.error());
  if (json) {
    out_json(nlohmann::ordered_json(*paths));
  } else {
    for (const std::string& path : *paths) out_line(path);
  }
  return {};
}

}  // namespace nimbra
