// The one file that includes the picture decoders: libpng's simplified
// reader, TurboJPEG and libwebp's simple decoder. Each of them keeps its
// error handling (libpng's and libjpeg's long jumps) inside the library,
// so no jump ever crosses a C++ frame here.
#include <fcntl.h>
#include <png.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <webp/decode.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "orvik/posix.hpp"
#include "picture.hpp"

namespace nimbra {

namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::array<std::uint8_t, 8> PNG_SIGNATURE = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr std::array<std::uint8_t, 3> JPEG_SIGNATURE = {0xff, 0xd8, 0xff};

bool starts_with(Bytes bytes, std::span<const std::uint8_t> prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

bool is_webp(Bytes bytes) {
  return bytes.size() >= 12 && std::memcmp(bytes.data(), "RIFF", 4) == 0 &&
         std::memcmp(bytes.data() + 8, "WEBP", 4) == 0;
}

// The pixel buffer for a picture of this size, or why there is none.
std::expected<Picture, std::string> blank(std::int64_t width, std::int64_t height) {
  if (width <= 0 || height <= 0) return std::unexpected("the picture has no pixels");
  if (width > MAX_PICTURE_SIDE || height > MAX_PICTURE_SIDE || width * height > MAX_PICTURE_PIXELS)
    return std::unexpected("the picture is " + std::to_string(width) + "×" +
                           std::to_string(height) + " pixels, more than can be shown");
  Picture picture;
  picture.width = static_cast<int>(width);
  picture.height = static_cast<int>(height);
  picture.rgba.resize(static_cast<std::size_t>(width * height * 4));
  return picture;
}

std::expected<Picture, std::string> decode_png(Bytes bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0)
    return std::unexpected(std::string("PNG: ") + image.message);
  // Freed on every way out; a finished or failed read has freed it already
  // and png_image_free then does nothing.
  const std::unique_ptr<png_image, decltype(&png_image_free)> owner(&image, png_image_free);
  auto picture = blank(image.width, image.height);
  if (!picture) return picture;
  image.format = PNG_FORMAT_RGBA;
  if (png_image_finish_read(&image, nullptr, picture->rgba.data(), 0, nullptr) == 0)
    return std::unexpected(std::string("PNG: ") + image.message);
  return picture;
}

struct TjDestroy {
  void operator()(void* handle) const { tjDestroy(handle); }
};

std::expected<Picture, std::string> decode_jpeg(Bytes bytes) {
  const std::unique_ptr<void, TjDestroy> handle(tjInitDecompress());
  if (!handle) return std::unexpected("JPEG: the decoder cannot start");
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colorspace = 0;
  const auto size = static_cast<unsigned long>(bytes.size());
  if (tjDecompressHeader3(handle.get(), bytes.data(), size, &width, &height, &subsampling,
                          &colorspace) != 0)
    return std::unexpected(std::string("JPEG: ") + tjGetErrorStr2(handle.get()));
  auto picture = blank(width, height);
  if (!picture) return picture;
  // A damaged but readable picture (a warning) still shows what it has;
  // the scan limit stops a progressive file built to take forever.
  if (tjDecompress2(handle.get(), bytes.data(), size, picture->rgba.data(), width, 0, height,
                    TJPF_RGBA, TJFLAG_LIMITSCANS) != 0 &&
      tjGetErrorCode(handle.get()) != TJERR_WARNING)
    return std::unexpected(std::string("JPEG: ") + tjGetErrorStr2(handle.get()));
  return picture;
}

std::expected<Picture, std::string> decode_webp(Bytes bytes) {
  int width = 0;
  int height = 0;
  if (WebPGetInfo(bytes.data(), bytes.size(), &width, &height) == 0)
    return std::unexpected("WEBP: the header is damaged");
  auto picture = blank(width, height);
  if (!picture) return picture;
  if (WebPDecodeRGBAInto(bytes.data(), bytes.size(), picture->rgba.data(), picture->rgba.size(),
                         width * 4) == nullptr)
    return std::unexpected("WEBP: the picture data is damaged");
  return picture;
}

}  // namespace

std::expected<Picture, std::string> decode_picture(Bytes bytes) {
  if (starts_with(bytes, PNG_SIGNATURE)) return decode_png(bytes);
  if (starts_with(bytes, JPEG_SIGNATURE)) return decode_jpeg(bytes);
  if (is_webp(bytes)) return decode_webp(bytes);
  return std::unexpected("not a PNG, JPEG or WEBP picture");
}

std::expected<Picture, std::string> load_picture(const std::filesystem::path& path) {
  const posix::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return std::unexpected(posix::error_text(errno));
  std::vector<std::uint8_t> bytes;
  std::array<std::uint8_t, 64 * 1024> chunk{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(posix::error_text(errno));
    if (n == 0) break;
    if (bytes.size() + static_cast<std::size_t>(n) > MAX_PICTURE_FILE)
      return std::unexpected("larger than 64 MiB");
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
  }
  return decode_picture(bytes);
}

}  // namespace nimbra
