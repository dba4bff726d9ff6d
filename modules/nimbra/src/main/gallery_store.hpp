// The gallery: ~/Pictures/generated, where every saved artifact lands.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "command_error.hpp"
#include "nimbra/wire.hpp"

namespace nimbra {

// HOME joined with "Pictures/generated"; "HOME unset" when HOME is not set.
[[nodiscard]] std::expected<std::filesystem::path, CommandError> gallery_dir();

// The extension a saved artifact gets: the URL's own (before any "?",
// lower-cased) when it is a known media type, else "mp4" for video, "wav"
// for speech and "png" for anything else.
[[nodiscard]] std::string artifact_extension(std::string_view url, std::string_view kind);

// "nmb-{kind}-{millis}-{index}.{ext}".
[[nodiscard]] std::string artifact_name(std::string_view kind, std::uint64_t millis,
                                        std::size_t index, std::string_view ext);

// Fetches a URL, handing the body to the sink piece by piece.
using Downloader = std::function<std::expected<void, std::string>(
    std::string_view url, long timeout_s, const wire::ByteSink& sink)>;

// Where a body is written until it is whole.
enum class Staging {
  // An unnamed file in the gallery (O_TMPFILE), named when whole: nothing
  // is left behind, not even by SIGKILL. Where the file system refuses
  // one, a hidden name as below.
  Unnamed,
  // A hidden temporary name (".nmb-….part") beside the final one, removed
  // on failure and on an interrupt, hang-up or termination; the gallery
  // listing skips such names.
  HiddenName,
};

// Downloads each URL in turn into `dir` (which must exist) and returns the
// saved paths. A save never replaces anything: when the name of an index
// at `millis` is taken, the next millisecond is tried, and later indexes
// of the call carry the millisecond used. A failed URL leaves no file of
// its own behind, while files of earlier URLs stay.
[[nodiscard]] std::expected<std::vector<std::string>, CommandError> save_urls_into(
    const std::filesystem::path& dir, const std::vector<std::string>& urls, std::string_view kind,
    std::uint64_t millis, const Downloader& download, Staging staging = Staging::Unnamed);

// save_urls_into the gallery (created on first use), with the wall clock
// and the real downloader. "the platform returned no media" for no URLs.
[[nodiscard]] std::expected<std::vector<std::string>, CommandError> save_urls(
    const std::vector<std::string>& urls, std::string_view kind);

// Called after a saved path's line has been printed (the terminal's
// preview of the picture); empty for nothing.
using AfterPath = std::function<void(const std::string& path)>;

// The paths one per line (each followed by `after_path`), or
// {"paths","host","request_id","usage"} as JSON, and "uploaded" (the local
// files that went through the temporary storage) when there are any.
void report_saved(const std::vector<std::string>& paths, const nlohmann::ordered_json& answer,
                  std::string_view host_name, bool json, const AfterPath& after_path = {},
                  const std::vector<std::string>& uploaded = {});

// A file of the gallery: its path text and modification time.
struct GalleryEntry {
  std::string path;
  std::int64_t mtime_s = 0;  // seconds since 1970
};

// The regular files of a gallery directory, newest first (stable for equal
// times), without the hidden temporary names of saves; an absent directory
// is an empty gallery.
[[nodiscard]] std::expected<std::vector<GalleryEntry>, CommandError> list_gallery_entries(
    const std::filesystem::path& dir);
// The same, paths only.
[[nodiscard]] std::expected<std::vector<std::string>, CommandError> list_gallery(
    const std::filesystem::path& dir);

}  // namespace nimbra
