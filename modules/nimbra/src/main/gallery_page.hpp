// The gallery as one self-contained HTML page: newest first, pictures as
// lazily loaded thumbnails that open full size, videos and audio with a
// player, files linked relatively so that the page works wherever the
// folder is copied. Nothing is fetched from elsewhere; it works offline.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_error.hpp"
#include "gallery_store.hpp"

namespace nimbra {

enum class MediaKind { Picture, Video, Audio, Other };

// By the file name's extension (any case): png, jpg, jpeg, webp, gif are
// pictures; mp4, webm, mov, m4v videos; wav, mp3, ogg, oga, flac, m4a,
// opus audio.
[[nodiscard]] MediaKind media_kind(std::string_view path);

// What the history knows of a saved file: the model and the prompt.
struct SavedNote {
  std::string model;
  std::string prompt;
};
// Looks a saved file's path up in the history; nothing when it is not
// there (or when there is no history).
using NoteLookup = std::function<std::optional<SavedNote>(const std::string& path)>;

// The page's marker: a file at the page's path that carries it is an
// earlier version of the page, and only such a file is ever replaced.
inline constexpr std::string_view PAGE_MARKER =
    R"(<meta name="generator" content="orvik nimbra gallery">)";

// "2026-12-13 04:55 UTC".
[[nodiscard]] std::string utc_minute(std::int64_t seconds);

// `href` text for a file seen from the folder `page_dir`: the relative
// path, percent-encoded except for letters, digits, "-", ".", "_", "~"
// and "/".
[[nodiscard]] std::string relative_link(const std::filesystem::path& file,
                                        const std::filesystem::path& page_dir);

// The page for these gallery entries (newest first already), to be saved
// at `page_path`. Pictures, videos and audio are listed; other files and
// the page itself are not.
[[nodiscard]] std::string gallery_page(const std::vector<GalleryEntry>& entries,
                                       const std::filesystem::path& page_path,
                                       const NoteLookup& notes);

// Writes `page` at `path` whole or not at all (a temporary file in the same
// folder, then renamed), never replacing a file that is not an earlier
// version of the page: "{path} exists and is not a gallery page — not
// replaced", or "cannot write {path}: {error}".
[[nodiscard]] std::expected<void, CommandError> write_page(const std::filesystem::path& path,
                                                           std::string_view page);

}  // namespace nimbra
