// Pictures of the gallery: decoded to pixels (PNG, JPEG and WEBP, the
// service's formats) and drawn for a terminal. Decoding and drawing each
// live in one file with their library; nothing here parses a format or
// writes a terminal protocol by hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace nimbra {

// Four bytes per pixel (red, green, blue, alpha, not premultiplied), rows
// top to bottom without padding.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

// A picture file is read only up to this size, and decoded only up to this
// many pixels (a side at most MAX_PICTURE_SIDE): a small hostile file that
// claims a huge picture costs nothing.
inline constexpr std::size_t MAX_PICTURE_FILE = 64U << 20U;
inline constexpr int MAX_PICTURE_SIDE = 16384;
inline constexpr std::int64_t MAX_PICTURE_PIXELS = 16LL << 20;

// The pixels of a PNG, JPEG or WEBP picture (told by its first bytes, not
// by a name), or why it cannot be had: "not a PNG, JPEG or WEBP picture",
// "the picture is {w}×{h} pixels, more than can be shown", or the
// decoder's own words for a damaged file.
[[nodiscard]] std::expected<Picture, std::string> decode_picture(
    std::span<const std::uint8_t> bytes);

// Reads a file of at most MAX_PICTURE_FILE bytes and decodes it; the
// reason is the system's text for a file that cannot be read, or "larger
// than 64 MiB".
[[nodiscard]] std::expected<Picture, std::string> load_picture(const std::filesystem::path& path);

// How a terminal shows pictures, best first.
enum class PictureProtocol { Kitty, Iterm2, Sixels, Symbols };

// A terminal's ability to draw, as its environment (TERM, COLORTERM, …)
// describes it. Move-only.
class TerminalArt {
 public:
  // Reads the description of the terminal out of an environment block
  // (NULL-ended "NAME=value" texts).
  [[nodiscard]] static TerminalArt detect(char** envp);
  ~TerminalArt();
  TerminalArt(TerminalArt&&) noexcept;
  TerminalArt& operator=(TerminalArt&&) noexcept;
  TerminalArt(const TerminalArt&) = delete;
  TerminalArt& operator=(const TerminalArt&) = delete;

  [[nodiscard]] PictureProtocol protocol() const;

  // The bytes that draw `picture` in a box of `columns` by `rows` cells,
  // aspect kept, without a final line feed. `cell_width` and `cell_height`
  // are a cell's pixels, 0 when the terminal does not say.
  [[nodiscard]] std::string draw(const Picture& picture, int columns, int rows, int cell_width,
                                 int cell_height) const;

 private:
  struct State;
  explicit TerminalArt(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace nimbra
