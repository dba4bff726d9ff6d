// Decoding the service's three picture formats, and the reasons for files
// that are none.
#include "picture.hpp"

#include <gtest/gtest.h>

#include <span>

#include "../common/pictures.hpp"

namespace nimbra {
namespace {

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(Picture, DecodesEachFormatToRgba) {
  struct Case {
    const char* name;
    const std::string& bytes;
  } cases[] = {{"PNG", pictures::PNG}, {"JPEG", pictures::JPEG}, {"WEBP", pictures::WEBP}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto picture = decode_picture(bytes_of(c.bytes));
    ASSERT_TRUE(picture) << picture.error();
    EXPECT_EQ(picture->width, 16);
    EXPECT_EQ(picture->height, 12);
    ASSERT_EQ(picture->rgba.size(), 16u * 12u * 4u);
    // The disc in the middle is red on a blue gradient (lossy formats
    // come close).
    const std::size_t middle = (6 * 16 + 8) * 4;
    EXPECT_GT(picture->rgba[middle], 180);
    EXPECT_LT(picture->rgba[middle + 2], 110);
    EXPECT_EQ(picture->rgba[middle + 3], 255);
  }
}

TEST(Picture, NamesWhatIsNotAPicture) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string reason;
  } cases[] = {
      {"empty", "", "not a PNG, JPEG or WEBP picture"},
      {"text", "GIF89a", "not a PNG, JPEG or WEBP picture"},
      {"WEBP header only", pictures::WEBP.substr(0, 12), "WEBP: the header is damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto picture = decode_picture(bytes_of(c.bytes));
    ASSERT_FALSE(picture);
    EXPECT_EQ(picture.error(), c.reason);
  }
}

}  // namespace
}  // namespace nimbra
