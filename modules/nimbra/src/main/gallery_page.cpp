/*
 * Builds the static HTML page that shows the gallery's pictures, videos and audio, and writes it
 * without overwriting other files. media_kind sorts each path by extension. gallery_page turns the
 * entries it keeps into list items via item, linking each one with relative_link from the page's
 * directory and adding any model and prompt a NoteLookup supplies. The page opens with
 * PAGE_MARKER, which is_earlier_page looks for, so write_page replaces an existing file only when
 * it is an earlier page.
 */
#include "gallery_page.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>

#include "orvik/posix.hpp"
#include "orvik/text.hpp"

namespace nimbra {

namespace {

namespace fs = std::filesystem;

struct KindRow {
  std::string_view extension;
  MediaKind kind;
};
// Extensions are matched after lowercasing, so these rows are lowercase; any extension not here
// makes a file Other and keeps it off the page.
constexpr auto MEDIA_KINDS = std::to_array<KindRow>({
    {"png", MediaKind::Picture},
    {"jpg", MediaKind::Picture},
    {"jpeg", MediaKind::Picture},
    {"webp", MediaKind::Picture},
    {"gif", MediaKind::Picture},
    {"mp4", MediaKind::Video},
    {"webm", MediaKind::Video},
    {"mov", MediaKind::Video},
    {"m4v", MediaKind::Video},
    {"wav", MediaKind::Audio},
    {"mp3", MediaKind::Audio},
    {"ogg", MediaKind::Audio},
    {"oga", MediaKind::Audio},
    {"flac", MediaKind::Audio},
    {"m4a", MediaKind::Audio},
    {"opus", MediaKind::Audio},
});

std::string_view kind_word(MediaKind kind) {
  switch (kind) {
    case MediaKind::Picture:
      return "picture";
    case MediaKind::Video:
      return "video";
    case MediaKind::Audio:
      return "audio";
    // Other falls through to the generic word; item does not get it, because gallery_page drops
    // such files first.
    case MediaKind::Other:
      break;
  }
  return "file";
}

// Text for element content and attribute values alike.
std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Escaping both quote kinds lets one result go into element text and into either kind of quoted
  // attribute.
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Text from files and names as the page shows it: valid UTF-8, markup
// escaped.
std::string shown(std::string_view text) { return escape_html(text::utf8_lossy(text)); }

// Ends right after the charset line, so the marker written next falls within the first 512 bytes
// that is_earlier_page reads back.
constexpr std::string_view HEAD = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
)";

// Nothing in this text comes from files, so it is written without escaping.
constexpr std::string_view STYLE =
    R"(<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Gallery</title>
<style>
body { font-family: sans-serif; margin: 1.5em; background: #f3f3f0; color: #222; }
h1 { font-size: 1.4em; margin: 0 0 .2em; }
ul { list-style: none; padding: 0; display: grid; grid-template-columns: repeat(auto-fill, minmax(15em, 1fr)); gap: 1em; }
li { background: #fff; border-radius: 6px; padding: .6em; box-shadow: 0 1px 3px rgba(0, 0, 0, .2); }
img, video { display: block; width: 100%; height: 11em; object-fit: contain; background: #e4e4e0; }
audio { display: block; width: 100%; margin: 3.5em 0; }
p { margin: .3em 0 0; font-size: .85em; overflow-wrap: anywhere; }
.when { color: #666; }
.prompt { white-space: pre-wrap; }
</style>
</head>
<body>
<h1>Gallery</h1>
)";

std::string item(const GalleryEntry& entry, MediaKind kind, const fs::path& page_dir,
                 const NoteLookup& notes) {
  // The link is already percent-encoded to letters, digits, a few marks and %XX, none of which
  // HTML treats specially, so it goes into attributes unescaped.
  const std::string link = relative_link(entry.path, page_dir);
  const std::string name = shown(fs::path(entry.path).filename().string());
  std::string html = "<li class=\"" + std::string(kind_word(kind)) + "\">\n";
  switch (kind) {
    case MediaKind::Picture:
      html += "<a href=\"" + link + "\"><img src=\"" + link + "\" alt=\"" + name +
              "\" loading=\"lazy\"></a>\n";
      break;
    case MediaKind::Video:
      html += "<video src=\"" + link + "\" controls preload=\"metadata\"></video>\n";
      break;
    // Audio is the only kind left here, since gallery_page skips Other before calling this.
    default:
      html += "<audio src=\"" + link + "\" controls preload=\"none\"></audio>\n";
      break;
  }
  html += "<p><a href=\"" + link + "\">" + name + "</a></p>\n";
  html += "<p class=\"when\">" + utc_minute(entry.mtime_s) + " · " + std::string(kind_word(kind)) +
          "</p>\n";
  // An empty lookup, or a file the history has no note for, gets no model or prompt lines.
  if (const auto note = notes ? notes(entry.path) : std::nullopt) {
    html += "<p class=\"model\">" + shown(note->model) + "</p>\n";
    html += "<p class=\"prompt\">" + shown(note->prompt) + "</p>\n";
  }
  return html + "</li>\n";
}

}  // namespace

MediaKind media_kind(std::string_view path) {
  const std::string name = fs::path(path).filename().string();
  // The last dot decides. "clip.final.MP4" gives "mp4", a Video. "notes" with no dot and
  // "archive.tar.gz" are Other, and a name such as ".png" counts as a picture.
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return MediaKind::Other;
  const std::string extension = text::ascii_lower(std::string_view(name).substr(dot + 1));
  for (const KindRow& row : MEDIA_KINDS)
    if (row.extension == extension) return row.kind;
  return MediaKind::Other;
}

std::string utc_minute(std::int64_t seconds) {
  const auto t = static_cast<std::time_t>(seconds);
  std::tm parts{};
  // A time gmtime_r cannot convert shows as "?". 0 gives "1970-01-01 00:00 UTC", and a result too
  // long for the 32 bytes makes strftime return 0, giving an empty string.
  if (::gmtime_r(&t, &parts) == nullptr) return "?";
  std::array<char, 32> text{};
  const std::size_t n = std::strftime(text.data(), text.size(), "%Y-%m-%d %H:%M UTC", &parts);
  return {text.data(), n};
}

std::string relative_link(const fs::path& file, const fs::path& page_dir) {
  std::error_code ec;
  // Errors from absolute are ignored. lexically_relative is empty when no relative path exists,
  // for example across different root names, and then the absolute target is linked instead.
  const fs::path from = fs::absolute(page_dir, ec).lexically_normal();
  const fs::path to = fs::absolute(file, ec).lexically_normal();
  fs::path relative = to.lexically_relative(from);
  if (relative.empty()) relative = to;
  std::string out;
  // Every byte outside letters, digits, - . _ ~ and / becomes %XX in upper-case hex, so "my
  // pic#1.png" becomes "my%20pic%231.png". A colon is encoded as well, so no name reads as a URL
  // scheme.
  for (const unsigned char c : relative.generic_string()) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      std::array<char, 4> hex{};
      std::snprintf(hex.data(), hex.size(), "%%%02X", c);
      out += hex.data();
    }
  }
  return out;
}

std::string gallery_page(const std::vector<GalleryEntry>& entries, const fs::path& page_path,
                         const NoteLookup& notes) {
  std::error_code ec;
  // Normalised once so each entry can be compared with it; a page written inside the gallery under
  // a media name is not listed as an item of itself.
  const fs::path page = fs::absolute(page_path, ec).lexically_normal();
  std::string items;
  std::size_t count = 0;
  for (const GalleryEntry& entry : entries) {
    const MediaKind kind = media_kind(entry.path);
    if (kind == MediaKind::Other || fs::absolute(entry.path, ec).lexically_normal() == page)
      continue;
    items += item(entry, kind, page.parent_path(), notes);
    ++count;
  }
  std::string html(HEAD);
  // The marker directly after HEAD is what lets a later write_page replace this file.
  html += PAGE_MARKER;
  html += '\n';
  html += STYLE;
  // An empty page still carries the marker, so it too can be replaced later.
  if (count == 0) return html + "<p>The gallery is empty.</p>\n</body>\n</html>\n";
  // The count is of items shown, not of entries given, as in "3 files, newest first."; the order
  // is the entries' own.
  html += "<p class=\"when\">" + std::to_string(count) + (count == 1 ? " file" : " files") +
          ", newest first.</p>\n<ul>\n";
  return html + items + "</ul>\n</body>\n</html>\n";
}

namespace {

// An earlier page starts with the marker within its first few lines.
bool is_earlier_page(const fs::path& path) {
  // O_NOFOLLOW makes a symbolic link fail to open, and O_NONBLOCK keeps a FIFO from blocking the
  // open. Either way a non-regular path is not taken for a page.
  const posix::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::array<char, 512> head{};
  // One read of at most 512 bytes; a marker beyond them, or a read that misses it, means the file
  // is not a page.
  const ssize_t n = ::read(fd.get(), head.data(), head.size());
  return n > 0 && std::string_view(head.data(), static_cast<std::size_t>(n)).find(PAGE_MARKER) !=
                      std::string_view::npos;
}

std::string write_error(const fs::path& path, int error) {
  return "cannot write " + path.string() + ": " + posix::error_text(error);
}

}  // namespace

std::expected<void, CommandError> write_page(const fs::path& path, std::string_view page) {
  struct stat st {};
  // lstat, so a symbolic link at the path counts as existing and then fails the page check.
  const bool exists = ::lstat(path.c_str(), &st) == 0;
  if (exists && !is_earlier_page(path))
    return std::unexpected(
        runtime_failure(path.string() + " exists and is not a gallery page — not replaced"));
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  // The temporary file sits in the page's own directory so the rename stays within one file
  // system; mkostemp fills in the XXXXXX.
  std::string temp = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  const posix::OwnedFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(runtime_failure(write_error(path, errno)));
  // umask can be read only by setting it, so it is restored at once. The page then gets the mode
  // an ordinary new file would, not mkostemp's owner-only mode.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  int error = 0;
  // fsync comes before any rename so the content is on disk before the name switches to it; EIO is
  // used when a failure left errno at zero.
  if (::fchmod(fd.get(), 0666 & ~mask) != 0 || posix::write_all(fd.get(), page) != 0 ||
      ::fsync(fd.get()) != 0)
    error = errno != 0 ? errno : EIO;
  // A new page takes a free name only; an earlier one is replaced at once.
  if (error == 0 && exists && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
  // RENAME_NOREPLACE fails if some file took the name after the lstat above, instead of
  // overwriting it.
  if (error == 0 && !exists &&
      ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    error = errno;
    // A file system that cannot rename without replacing: a hard link
    // fails the same way on a taken name.
    if (error == EINVAL && ::link(temp.c_str(), path.c_str()) == 0) error = 0;
    ::unlink(temp.c_str());
  }
  // Any failure removes the temporary file, leaving the old page, or the free name, as it was.
  if (error != 0) {
    ::unlink(temp.c_str());
    return std::unexpected(runtime_failure(write_error(path, error)));
  }
  return {};
}

}  // namespace nimbra
